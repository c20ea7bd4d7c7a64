#pragma once
// Shell links whose property store keeps the application user model ID as Windows' does (Wine's
// accepts the value and drops it): while an EnlacesConModelo lives, every shell link object the
// code under test creates is a real one wrapped with such a store, and saving it records the ID
// it carried for the saved path. Wine also stores a target written with an environment
// reference already expanded against the current folder; a test can give a loaded link the raw
// target Windows would keep.

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <map>
#include <string>

#include "pruebas/apoyo/intercepcion.h"

namespace tavelora::pruebas {

class EnlaceConModelo final : public IShellLinkW, public IPersistFile, public IPropertyStore {
 public:
  explicit EnlaceConModelo(Microsoft::WRL::ComPtr<IShellLinkW> real) : real_(std::move(real)) {
    real_.As(&archivo_);
  }

  static std::map<std::wstring, std::wstring>& guardados() {
    static std::map<std::wstring, std::wstring> mapa;
    return mapa;
  }
  // Link file -> the raw target its GetPath(SLGP_RAWPATH) answers.
  static std::map<std::wstring, std::wstring>& crudas() {
    static std::map<std::wstring, std::wstring> mapa;
    return mapa;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    *salida = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellLinkW))
      *salida = static_cast<IShellLinkW*>(this);
    else if (IsEqualIID(riid, IID_IPersistFile) || IsEqualIID(riid, IID_IPersist))
      *salida = static_cast<IPersistFile*>(this);
    else if (IsEqualIID(riid, IID_IPropertyStore))
      *salida = static_cast<IPropertyStore*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++cuenta_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG queda = --cuenta_;
    if (queda == 0) delete this;
    return queda;
  }

  // IShellLinkW, forwarded.
  HRESULT STDMETHODCALLTYPE GetPath(LPWSTR a, int b, WIN32_FIND_DATAW* c, DWORD d) override {
    const auto cruda = crudas().find(cargado_);
    if ((d & SLGP_RAWPATH) == 0 || cruda == crudas().end() || b <= 0)
      return real_->GetPath(a, b, c, d);
    lstrcpynW(a, cruda->second.c_str(), b);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE* a) override { return real_->GetIDList(a); }
  HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE a) override { return real_->SetIDList(a); }
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR a, int b) override {
    return real_->GetDescription(a, b);
  }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR a) override { return real_->SetDescription(a); }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR a, int b) override {
    return real_->GetWorkingDirectory(a, b);
  }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR a) override {
    return real_->SetWorkingDirectory(a);
  }
  HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR a, int b) override {
    return real_->GetArguments(a, b);
  }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR a) override { return real_->SetArguments(a); }
  HRESULT STDMETHODCALLTYPE GetHotkey(WORD* a) override { return real_->GetHotkey(a); }
  HRESULT STDMETHODCALLTYPE SetHotkey(WORD a) override { return real_->SetHotkey(a); }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int* a) override { return real_->GetShowCmd(a); }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int a) override { return real_->SetShowCmd(a); }
  HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR a, int b, int* c) override {
    return real_->GetIconLocation(a, b, c);
  }
  HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR a, int b) override {
    return real_->SetIconLocation(a, b);
  }
  HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR a, DWORD b) override {
    return real_->SetRelativePath(a, b);
  }
  HRESULT STDMETHODCALLTYPE Resolve(HWND a, DWORD b) override { return real_->Resolve(a, b); }
  HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR a) override { return real_->SetPath(a); }

  // IPersistFile, forwarded; a successful save records the model ID.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* a) override { return archivo_->GetClassID(a); }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return archivo_->IsDirty(); }
  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR a, DWORD b) override {
    cargado_ = a != nullptr ? a : L"";
    return archivo_->Load(a, b);
  }
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR ruta, BOOL b) override {
    const HRESULT resultado = archivo_->Save(ruta, b);
    if (SUCCEEDED(resultado) && ruta != nullptr) guardados()[ruta] = modelo_;
    return resultado;
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR a) override {
    return archivo_->SaveCompleted(a);
  }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* a) override { return archivo_->GetCurFile(a); }

  // IPropertyStore holding the model ID only.
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* cuenta) override {
    *cuenta = modelo_.empty() ? 0 : 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY clave, PROPVARIANT* salida) override {
    PropVariantInit(salida);
    if (!EsModelo(clave) || modelo_.empty()) return S_OK;
    const std::size_t bytes = (modelo_.size() + 1) * sizeof(wchar_t);
    salida->pwszVal = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    CopyMemory(salida->pwszVal, modelo_.c_str(), bytes);
    salida->vt = VT_LPWSTR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY clave, REFPROPVARIANT valor) override {
    if (!EsModelo(clave) || valor.vt != VT_LPWSTR) return E_INVALIDARG;
    modelo_ = valor.pwszVal;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }

 private:
  static bool EsModelo(REFPROPERTYKEY clave) {
    static const GUID kFormato = {
        0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}};
    return IsEqualGUID(clave.fmtid, kFormato) && clave.pid == 5;
  }

  ULONG cuenta_ = 1;
  Microsoft::WRL::ComPtr<IShellLinkW> real_;
  Microsoft::WRL::ComPtr<IPersistFile> archivo_;
  std::wstring modelo_;
  std::wstring cargado_;
};

class EnlacesConModelo {
 public:
  EnlacesConModelo() {
    EnlaceConModelo::guardados().clear();
    EnlaceConModelo::crudas().clear();
    original_ = parche_.original();
  }
  EnlacesConModelo(const EnlacesConModelo&) = delete;
  EnlacesConModelo& operator=(const EnlacesConModelo&) = delete;

 private:
  static HRESULT WINAPI Crear(REFCLSID clase, LPUNKNOWN exterior, DWORD contexto, REFIID riid,
                              LPVOID* salida) {
    if (!IsEqualCLSID(clase, CLSID_ShellLink))
      return original_(clase, exterior, contexto, riid, salida);
    Microsoft::WRL::ComPtr<IShellLinkW> real;
    const HRESULT creado = original_(clase, exterior, contexto, IID_PPV_ARGS(real.GetAddressOf()));
    if (FAILED(creado)) return creado;
    auto* envoltura = new EnlaceConModelo(real);
    const HRESULT resultado = envoltura->QueryInterface(riid, salida);
    envoltura->Release();
    return resultado;
  }

  static inline decltype(&CoCreateInstance) original_ = nullptr;
  Intercepta<decltype(CoCreateInstance)> parche_{"CoCreateInstance", &Crear};
};

}  // namespace tavelora::pruebas
