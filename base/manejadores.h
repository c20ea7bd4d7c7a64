#pragma once
// The one set of owners for Windows resources. Business code never closes a handle by hand:
// every handle, key, enumeration and LocalAlloc'd block is held by one of these.

#include <windows.h>
#include <bcrypt.h>
#include <oleauto.h>
#include <propidl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <new>
#include <string>
#include <utility>

namespace tavelora {

template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() noexcept = default;
  explicit UniqueResource(Value value) noexcept : value_(value) {}
  ~UniqueResource() { reset(); }

  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  [[nodiscard]] Value get() const noexcept { return value_; }
  [[nodiscard]] bool valid() const noexcept { return Traits::Valid(value_); }
  explicit operator bool() const noexcept { return valid(); }

  // For out-parameters: releases what is held and hands out the slot.
  [[nodiscard]] Value* put() noexcept {
    reset();
    return &value_;
  }

  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::Invalid()); }

  void reset(Value value = Traits::Invalid()) noexcept {
    const Value old = std::exchange(value_, value);
    if (Traits::Valid(old)) Traits::Close(old);
  }

 private:
  Value value_ = Traits::Invalid();
};

// Kernel handles. Windows answers failure with nullptr from some calls (OpenProcess,
// CreateEventW) and with INVALID_HANDLE_VALUE from others (CreateFileW), so both count as empty.
// Never store a pseudo-handle such as GetCurrentProcess() here.
struct KernelHandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr && v != INVALID_HANDLE_VALUE; }
  static void Close(Value v) noexcept { ::CloseHandle(v); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

struct FindHandleTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool Valid(Value v) noexcept { return v != nullptr && v != INVALID_HANDLE_VALUE; }
  static void Close(Value v) noexcept { ::FindClose(v); }
};
using UniqueFind = UniqueResource<FindHandleTraits>;

struct RegistryKeyTraits {
  using Value = HKEY;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::RegCloseKey(v); }
};
using UniqueKey = UniqueResource<RegistryKeyTraits>;

struct ServiceHandleTraits {
  using Value = SC_HANDLE;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::CloseServiceHandle(v); }
};
using UniqueServiceHandle = UniqueResource<ServiceHandleTraits>;

struct EventSourceTraits {
  using Value = HANDLE;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::DeregisterEventSource(v); }
};
using UniqueEventSource = UniqueResource<EventSourceTraits>;

// Memory that Windows allocated for the caller with LocalAlloc (SDDL conversions, SID strings,
// CommandLineToArgvW, security information reads).
template <typename Pointer>
struct LocalMemoryTraits {
  using Value = Pointer;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::LocalFree(reinterpret_cast<HLOCAL>(v)); }
};
template <typename Pointer>
using UniqueLocal = UniqueResource<LocalMemoryTraits<Pointer>>;

// A security descriptor converted from an SDDL string.
using UniqueSecurityDescriptor = UniqueLocal<PSECURITY_DESCRIPTOR>;

struct AlgorithmHandleTraits {
  using Value = BCRYPT_ALG_HANDLE;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::BCryptCloseAlgorithmProvider(v, 0); }
};
using UniqueAlgorithm = UniqueResource<AlgorithmHandleTraits>;

struct HashHandleTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::BCryptDestroyHash(v); }
};
using UniqueHash = UniqueResource<HashHandleTraits>;

// Strings that COM hands out or takes (SysAllocString).
struct BstrTraits {
  using Value = BSTR;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::SysFreeString(v); }
};
using UniqueBstr = UniqueResource<BstrTraits>;

// A BSTR holding a copy of the text, for an in-parameter; the callee only reads it.
inline UniqueBstr MakeBstr(const std::wstring& text) {
  UniqueBstr value(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  if (!value) throw std::bad_alloc();
  return value;
}

// The text a BSTR holds; a null BSTR is COM's empty string.
inline std::wstring TextOf(const UniqueBstr& value) {
  return value ? std::wstring(value.get(), SysStringLen(value.get())) : std::wstring();
}

// A VARIANT or PROPVARIANT that COM filled in for the caller: cleared with it, whatever it holds.
template <typename Variant, HRESULT(WINAPI* Clear)(Variant*)>
class UniqueVariantOf {
 public:
  UniqueVariantOf() noexcept { Empty(); }
  ~UniqueVariantOf() { Clear(&value_); }
  UniqueVariantOf(const UniqueVariantOf&) = delete;
  UniqueVariantOf& operator=(const UniqueVariantOf&) = delete;

  [[nodiscard]] const Variant& get() const noexcept { return value_; }
  // For out-parameters and for filling in: clears what is held and hands out the value.
  [[nodiscard]] Variant* put() noexcept {
    Clear(&value_);
    Empty();
    return &value_;
  }

 private:
  void Empty() noexcept {
    ZeroMemory(&value_, sizeof value_);
    value_.vt = VT_EMPTY;
  }
  Variant value_;
};
using UniqueVariant = UniqueVariantOf<VARIANT, ::VariantClear>;
using UniquePropVariant = UniqueVariantOf<PROPVARIANT, ::PropVariantClear>;
// An environment block built for a token (CreateEnvironmentBlock).
struct EnvironmentBlockTraits {
  using Value = void*;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::DestroyEnvironmentBlock(v); }
};
using UniqueEnvironmentBlock = UniqueResource<EnvironmentBlockTraits>;

// Memory the Remote Desktop Services calls hand out (WTSQuerySessionInformationW and the like).
struct WtsMemoryTraits {
  using Value = wchar_t*;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::WTSFreeMemory(v); }
};
using UniqueWtsText = UniqueResource<WtsMemoryTraits>;

// GDI objects made for the caller (fonts, brushes, bitmaps): DeleteObject. Never store a stock
// object here.
template <typename Object>
struct GdiObjectTraits {
  using Value = Object;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::DeleteObject(v); }
};
template <typename Object>
using UniqueGdi = UniqueResource<GdiObjectTraits<Object>>;

// A memory device context (CreateCompatibleDC).
struct MemoryDcTraits {
  using Value = HDC;
  static Value Invalid() noexcept { return nullptr; }
  static bool Valid(Value v) noexcept { return v != nullptr; }
  static void Close(Value v) noexcept { ::DeleteDC(v); }
};
using UniqueMemoryDc = UniqueResource<MemoryDcTraits>;

// A window's (or, with no window, the screen's) device context from GetDC, given back with
// ReleaseDC.
class WindowDc {
 public:
  explicit WindowDc(HWND window) noexcept : window_(window), dc_(::GetDC(window)) {}
  ~WindowDc() {
    if (dc_ != nullptr) ::ReleaseDC(window_, dc_);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  [[nodiscard]] HDC get() const noexcept { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

// An object selected into a device context for one scope; the previous one is put back.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ object) noexcept
      : dc_(dc), previous_(::SelectObject(dc, object)) {}
  ~SelectedObject() {
    if (previous_ != nullptr && previous_ != HGDI_ERROR) ::SelectObject(dc_, previous_);
  }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

}  // namespace tavelora
