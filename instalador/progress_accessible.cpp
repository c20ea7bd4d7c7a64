#include "instalador/progress_accessible.h"

#include <oleacc.h>

#include <atomic>
#include <new>
#include <string>

#include "instalador/progress_window.h"

namespace tavelora {

namespace {

// The type library Windows registers for IAccessible. The GUID is spelled out here: the import
// library of the accessibility DLL exports it as if it were a function.
constexpr GUID kAccessibilityLibrary = {
    0x1ea4dbf0, 0x3c3b, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

HRESULT Text(const std::wstring& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

void SetChildId(VARIANT* out, LONG child) {
  VariantInit(out);
  out->vt = VT_I4;
  out->lVal = child;
}

}  // namespace

// One COM object per request chain: IAccessible for the client area and its one child, and
// IEnumVARIANT over its children, which screen readers ask for with AccessibleChildren. Every
// call arrives on the window's thread (a single-threaded apartment), so the link needs no lock.
class ProgressAccessible final : public IAccessible, public IEnumVARIANT {
 public:
  explicit ProgressAccessible(std::shared_ptr<AccessibleLink> link, ULONG position = 0)
      : link_(std::move(link)), position_(position) {}
  ProgressAccessible(const ProgressAccessible&) = delete;
  ProgressAccessible& operator=(const ProgressAccessible&) = delete;

  // IUnknown, for both interfaces.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDispatch) || iid == __uuidof(IAccessible)) {
      *object = static_cast<IAccessible*>(this);
    } else if (iid == __uuidof(IEnumVARIANT)) {
      *object = static_cast<IEnumVARIANT*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IDispatch, through the registered type library: clients that script MSAA call by name.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = TypeInfo() != nullptr ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    ITypeInfo* type = TypeInfo();
    if (type == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    type->AddRef();
    *info = type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    ITypeInfo* type = TypeInfo();
    if (type == nullptr) return E_NOTIMPL;
    return DispGetIDsOfNames(type, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                                   VARIANT* result, EXCEPINFO* exception,
                                   UINT* argumentError) override {
    ITypeInfo* type = TypeInfo();
    if (type == nullptr) return E_NOTIMPL;
    return DispInvoke(static_cast<IAccessible*>(this), type, member, flags, parameters, result,
                      exception, argumentError);
  }

  // IAccessible.
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = nullptr;
    if (!Connected()) return CO_E_OBJNOTCONNECTED;
    // The client area's parent is the window itself, as the system describes it.
    return AccessibleObjectFromWindow(link_->window, static_cast<DWORD>(OBJID_WINDOW),
                                      __uuidof(IDispatch), reinterpret_cast<void**>(parent));
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    if (!Connected()) return CO_E_OBJNOTCONNECTED;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    LONG id = 0;
    if (const HRESULT checked = Check(child, id); checked != S_OK) return checked;
    if (id == CHILDID_SELF) return E_INVALIDARG;
    // The bar is a simple element: it has no object of its own, only its id.
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = nullptr;
    LONG id = 0;
    if (const HRESULT checked = Check(child, id); checked != S_OK) return checked;
    if (id == kProgressBarChild) return Text(ShownCaption(*link_->ventana), name);
    wchar_t title[256] = {};
    GetWindowTextW(link_->window, title, 256);
    return Text(title, name);
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    LONG id = 0;
    if (const HRESULT checked = Check(child, id); checked != S_OK) return checked;
    if (id == CHILDID_SELF) return DISP_E_MEMBERNOTFOUND;
    return Text(PercentText(*link_->ventana), value);
  }
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* description) override {
    if (description == nullptr) return E_POINTER;
    *description = nullptr;
    LONG id = 0;
    if (const HRESULT checked = Check(child, id); checked != S_OK) return checked;
    if (id != CHILDID_SELF) return DISP_E_MEMBERNOTFOUND;
    // The two lines painted beside the icon: what the run does ("Quitando Tavelora"), which the
    // window's own title does not say.
    const Ventana& ventana = *link_->ventana;
    return Text(ventana.subtitle.empty() ? ventana.title : ventana.title + L"\n" + ventana.subtitle,
                description);
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
    if (role == nullptr) return E_POINTER;
    VariantInit(role);
    LONG id = 0;
    if (const HRESULT checked = Check(child, id); checked != S_OK) return checked;
    SetChildId(role, id == CHILDID_SELF ? ROLE_SYSTEM_CLIENT : ROLE_SYSTEM_PROGRESSBAR);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
    if (state == nullptr) return E_POINTER;
    VariantInit(state);
    LONG id = 0;
    if (const HRESULT checked = Check(child, id); checked != S_OK) return checked;
    LONG flags = IsWindowVisible(link_->window) ? 0 : STATE_SYSTEM_INVISIBLE;
    if (id == CHILDID_SELF) {
      flags |= STATE_SYSTEM_FOCUSABLE;
      if (GetFocus() == link_->window) flags |= STATE_SYSTEM_FOCUSED;
    } else {
      flags |= STATE_SYSTEM_READONLY;
    }
    SetChildId(state, flags);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* help) override {
    if (help == nullptr) return E_POINTER;
    *help = nullptr;
    return Unsupported(child);
  }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT child, LONG* topic) override {
    if (file == nullptr || topic == nullptr) return E_POINTER;
    *file = nullptr;
    *topic = 0;
    return Unsupported(child);
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* shortcut) override {
    if (shortcut == nullptr) return E_POINTER;
    *shortcut = nullptr;
    return Unsupported(child);
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
    if (focus == nullptr) return E_POINTER;
    VariantInit(focus);
    if (!Connected()) return CO_E_OBJNOTCONNECTED;
    if (GetFocus() != link_->window) return S_FALSE;
    SetChildId(focus, CHILDID_SELF);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
    if (selection == nullptr) return E_POINTER;
    VariantInit(selection);
    return Connected() ? DISP_E_MEMBERNOTFOUND : CO_E_OBJNOTCONNECTED;
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
    if (action == nullptr) return E_POINTER;
    *action = nullptr;
    return Unsupported(child);
  }
  HRESULT STDMETHODCALLTYPE accSelect(long, VARIANT child) override { return Unsupported(child); }
  HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height,
                                        VARIANT child) override {
    if (left == nullptr || top == nullptr || width == nullptr || height == nullptr)
      return E_POINTER;
    *left = *top = *width = *height = 0;
    LONG id = 0;
    if (const HRESULT checked = Check(child, id); checked != S_OK) return checked;
    RECT area = ClientArea();
    if (id == kProgressBarChild) area = ProgressArea(*link_->ventana, area.right);
    POINT corner{area.left, area.top};
    ClientToScreen(link_->window, &corner);
    *left = corner.x;
    *top = corner.y;
    *width = area.right - area.left;
    *height = area.bottom - area.top;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
    if (end == nullptr) return E_POINTER;
    VariantInit(end);
    LONG id = 0;
    if (const HRESULT checked = Check(start, id); checked != S_OK) return checked;
    switch (direction) {
      case NAVDIR_FIRSTCHILD:
      case NAVDIR_LASTCHILD:
        if (id != CHILDID_SELF) return E_INVALIDARG;
        SetChildId(end, kProgressBarChild);
        return S_OK;
      case NAVDIR_NEXT:
      case NAVDIR_PREVIOUS:
      case NAVDIR_UP:
      case NAVDIR_DOWN:
      case NAVDIR_LEFT:
      case NAVDIR_RIGHT:
        // The bar has no sibling; the client area's siblings are the frame's to tell.
        return S_FALSE;
      default:
        return E_INVALIDARG;
    }
  }
  HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* found) override {
    if (found == nullptr) return E_POINTER;
    VariantInit(found);
    if (!Connected()) return CO_E_OBJNOTCONNECTED;
    POINT point{x, y};
    ScreenToClient(link_->window, &point);
    const RECT client = ClientArea();
    if (!PtInRect(&client, point)) return S_FALSE;
    const RECT bar = ProgressArea(*link_->ventana, client.right);
    SetChildId(found, PtInRect(&bar, point) ? kProgressBarChild : CHILDID_SELF);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
    return Unsupported(child);
  }
  // Setting a name or a value is long deprecated and nothing here can take one.
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

  // IEnumVARIANT over the children's ids.
  HRESULT STDMETHODCALLTYPE Next(ULONG wanted, VARIANT* children, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    if (children == nullptr || (wanted > 1 && fetched == nullptr)) return E_POINTER;
    if (!Connected()) return CO_E_OBJNOTCONNECTED;
    ULONG given = 0;
    while (given < wanted && position_ < kChildCount) {
      SetChildId(&children[given++], static_cast<LONG>(++position_));
    }
    if (fetched != nullptr) *fetched = given;
    return given == wanted ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    const ULONG left = kChildCount - position_;
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** copy) override {
    if (copy == nullptr) return E_POINTER;
    *copy = nullptr;
    auto* clone = new (std::nothrow) ProgressAccessible(link_, position_);
    if (clone == nullptr) return E_OUTOFMEMORY;
    *copy = static_cast<IEnumVARIANT*>(clone);
    return S_OK;
  }

 private:
  static constexpr ULONG kChildCount = 1;

  ~ProgressAccessible() {
    if (typeInfo_ != nullptr) typeInfo_->Release();
  }

  [[nodiscard]] bool Connected() const {
    return link_->ventana != nullptr && IsWindow(link_->window);
  }

  // S_OK when `child` names this object or its bar (the id then in `id`).
  HRESULT Check(const VARIANT& child, LONG& id) const {
    if (!Connected()) return CO_E_OBJNOTCONNECTED;
    if (child.vt != VT_I4 || (child.lVal != CHILDID_SELF && child.lVal != kProgressBarChild))
      return E_INVALIDARG;
    id = child.lVal;
    return S_OK;
  }

  HRESULT Unsupported(const VARIANT& child) const {
    LONG id = 0;
    const HRESULT checked = Check(child, id);
    return checked != S_OK ? checked : DISP_E_MEMBERNOTFOUND;
  }

  [[nodiscard]] RECT ClientArea() const {
    RECT client{};
    GetClientRect(link_->window, &client);
    return client;
  }

  ITypeInfo* TypeInfo() {
    if (typeInfo_ != nullptr) return typeInfo_;
    ITypeLib* library = nullptr;
    if (SUCCEEDED(LoadRegTypeLib(kAccessibilityLibrary, 1, 1, LOCALE_NEUTRAL, &library))) {
      (void)library->GetTypeInfoOfGuid(__uuidof(IAccessible), &typeInfo_);
      library->Release();
    }
    return typeInfo_;
  }

  std::shared_ptr<AccessibleLink> link_;
  ULONG position_;
  std::atomic<ULONG> references_{1};
  ITypeInfo* typeInfo_ = nullptr;
};

WindowAccessible::~WindowAccessible() {
  Disconnect();
}

LRESULT WindowAccessible::Answer(HWND window, const Ventana& ventana, WPARAM flags) {
  if (object_ == nullptr) {
    link_ = std::make_shared<AccessibleLink>(AccessibleLink{window, &ventana});
    object_ = new (std::nothrow) ProgressAccessible(link_);
    if (object_ == nullptr) return 0;
  }
  // The reference it returns holds the object for the client; ours stays with the window.
  const LRESULT reference =
      LresultFromObject(__uuidof(IAccessible), flags, static_cast<IAccessible*>(object_));
  return reference > 0 ? reference : 0;
}

void WindowAccessible::Disconnect() noexcept {
  if (object_ == nullptr) return;
  link_->ventana = nullptr;
  link_->window = nullptr;
  // Remote clients' proxies get an error from now on instead of reaching a gone window.
  (void)CoDisconnectObject(static_cast<IAccessible*>(object_), 0);
  object_->Release();
  object_ = nullptr;
  link_.reset();
}

}  // namespace tavelora
