// The COM plumbing of the fake Windows Runtime: reference-counted objects
// answering QueryInterface for a list of interfaces, a smart pointer,
// IAsyncOperation<T> completed from the system's thread pool, event sources,
// collections, buffers and HSTRING helpers. The classes of the Bluetooth
// runtime itself are in fake_winrt.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <activation.h>
#include <ble_winrt.h>
#include <roapi.h>
#include <windows.h>
#include <winstring.h>

// The Windows Runtime's own error codes, which MinGW's winerror.h lacks.
#ifndef E_BOUNDS
#define E_BOUNDS static_cast<HRESULT>(0x8000000BL)
#endif
#ifndef E_ILLEGAL_STATE_CHANGE
#define E_ILLEGAL_STATE_CHANGE static_cast<HRESULT>(0x8000000DL)
#endif
#ifndef E_ILLEGAL_METHOD_CALL
#define E_ILLEGAL_METHOD_CALL static_cast<HRESULT>(0x8000000EL)
#endif
#ifndef E_ILLEGAL_DELEGATE_ASSIGNMENT
#define E_ILLEGAL_DELEGATE_ASSIGNMENT static_cast<HRESULT>(0x80000018L)
#endif

namespace fake_winrt {

namespace wf = ABI::Windows::Foundation;
namespace wfc = ABI::Windows::Foundation::Collections;
namespace wss = ABI::Windows::Storage::Streams;

// Appends one line to the log named by BRISOLT_FAKE_WINRT_LOG (nothing
// without it), flushed at once so that a test reads it while we run.
void log_line(const std::string& line);

// A strong reference to a COM interface. The fake keeps COM plumbing of its
// own (this, Object) beside the layer's Com and Object (src/ble/winrt/com.hpp)
// because it stands in for Windows: the layer's reference counting and
// QueryInterface meet an implementation that is not their own, so a fault in
// them is not mirrored on the other side; and com.hpp brings the bridge's
// failures and shutdown request (host_link), which no runtime DLL links.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  // Takes over a reference the caller already owns (a new object's first).
  static Ptr adopt(T* p) {
    Ptr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  explicit Ptr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ptr(const Ptr& o) : Ptr(o.p_) {}
  Ptr(Ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ptr& operator=(Ptr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ptr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands a new reference to an out-parameter.
  template <class U>
  HRESULT copy_to(U** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Makes an object whose first reference the pointer owns.
template <class T, class... A>
Ptr<T> make(A&&... args) {
  return Ptr<T>::adopt(new T(std::forward<A>(args)...));
}

// A property getter's answer: `value` through `out`.
template <class T, class V>
HRESULT put_out(T* out, const V& value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// The IID COM gives IAgileObject: every class of these is agile, as the real
// ones are, so a caller that checks for it finds it.
inline constexpr GUID IID_AGILE = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// A reference-counted object implementing the interfaces I... (the first is
// the one IUnknown and IInspectable resolve to).
template <class First, class... Rest>
class Object : public First, public Rest... {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) || iid == IID_AGILE) {
      *out = static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (iid == __uuidof(First)) {
      *out = static_cast<First*>(this);
    } else {
      (void)((iid == __uuidof(Rest) ? (*out = static_cast<Rest*>(this), true) : false) || ...);
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) {
    if (!count || !iids) return E_POINTER;
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) {
    if (!level) return E_POINTER;
    *level = BaseTrust;
    return S_OK;
  }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// An HSTRING of ASCII text, owned by the caller (nullptr is the empty string).
HSTRING make_hstring(const std::string& text);
// The text of an HSTRING (ASCII expected).
std::string from_hstring(HSTRING text);

// Runs a job on a thread of the system's thread pool, as the runtime runs
// its completions, never inside the caller.
void run_on_pool(std::function<void()> job);

// The ABI type an instantiation's T_complex stands for, and whether it holds
// a reference.
template <class Complex>
using AbiOf = typename wf::Internal::GetAbiType<Complex>::type;
template <class T>
void add_ref_if_interface(T& value) {
  if constexpr (std::is_pointer_v<T>) {
    if (value) value->AddRef();
  }
}
template <class T>
void release_if_interface(T& value) {
  if constexpr (std::is_pointer_v<T>) {
    if (value) value->Release();
  }
}

// IAsyncOperation<T> with IAsyncInfo. The operation is made Started; the
// fake completes it from a pool thread with complete() or fail(); the
// caller may cancel it while it is pending. `what` names it in the log.
template <class Op>
class Async final : public Object<Op, IAsyncInfo> {
  using Complex = typename Op::TResult_complex;
  using Result = AbiOf<Complex>;
  using Logical = typename wf::Internal::GetLogicalType<Complex>::type;
  using Handler = wf::IAsyncOperationCompletedHandler<Logical>;

 public:
  explicit Async(std::string what) : what_(std::move(what)), id_(next_id()) {}

  // Completes with a result (an interface result gets a reference of its
  // own). False when the operation had been cancelled.
  bool complete(Result value) { return finish(Completed, value, S_OK); }
  bool fail(HRESULT error) { return finish(Error, Result{}, error); }

  HRESULT STDMETHODCALLTYPE put_Completed(Handler* handler) override {
    if (!handler) return E_INVALIDARG;
    std::unique_lock lock(mutex_);
    if (handler_set_) return E_ILLEGAL_DELEGATE_ASSIGNMENT;
    handler_set_ = true;
    if (status_ == Started) {
      handler_ = Ptr<Handler>(handler);
      return S_OK;
    }
    // Already complete: the handler is called at once, as the runtime does.
    const AsyncStatus status = status_;
    lock.unlock();
    Ptr<Handler> keep(handler);
    handler->Invoke(this, status);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(Handler** handler) override {
    std::lock_guard lock(mutex_);
    return handler_.copy_to(handler);
  }
  HRESULT STDMETHODCALLTYPE GetResults(Result* results) override {
    if (!results) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (status_ == Error) return error_;
    if (status_ != Completed) return E_ILLEGAL_METHOD_CALL;
    *results = result_;
    add_ref_if_interface(*results);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    if (!status) return E_POINTER;
    std::lock_guard lock(mutex_);
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) override {
    if (!error) return E_POINTER;
    std::lock_guard lock(mutex_);
    *error = error_;
    return S_OK;
  }
  // A pending operation ends Canceled; its handler runs on a thread of the
  // pool, not inside this call.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    Ptr<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (status_ != Started) return S_OK;
      status_ = Canceled;
      handler = std::move(handler_);
    }
    log_line("cancel " + what_);
    if (handler) {
      Ptr<Op> self(this);
      run_on_pool([self, handler] { handler->Invoke(self.get(), Canceled); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard lock(mutex_);
    return status_ == Started ? E_ILLEGAL_STATE_CHANGE : S_OK;
  }

 private:
  ~Async() override { release_if_interface(result_); }

  static UINT32 next_id() {
    static std::atomic<UINT32> counter{1};
    return counter++;
  }

  bool finish(AsyncStatus status, Result value, HRESULT error) {
    Ptr<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (status_ != Started) return false;
      status_ = status;
      error_ = error;
      result_ = value;
      add_ref_if_interface(result_);
      handler = std::move(handler_);
    }
    if (handler) handler->Invoke(this, status);
    return true;
  }

  const std::string what_;
  const UINT32 id_;
  std::mutex mutex_;
  AsyncStatus status_ = Started;
  HRESULT error_ = S_OK;
  Result result_{};
  bool handler_set_ = false;
  Ptr<Handler> handler_;
};

// Makes a pending operation, hands it to the out-parameter and returns it.
template <class Op>
Ptr<Async<Op>> start_operation(const std::string& what, Op** out) {
  auto op = make<Async<Op>>(what);
  *out = op.get();
  op->AddRef();
  return op;
}

// The handlers of one event. fire() calls them outside any lock, on the
// caller's thread (always the pool's or one of the fake's).
template <class Handler>
class Event {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    token->value = next_++;
    handlers_.emplace(token->value, Ptr<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    Ptr<Handler> removed;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto found = handlers_.find(token.value);
    if (found != handlers_.end()) {
      removed = std::move(found->second);
      handlers_.erase(found);
    }
    return S_OK;
  }
  template <class Sender, class Args>
  void fire(Sender sender, Args args) {
    std::vector<Ptr<Handler>> now;
    {
      std::lock_guard lock(mutex_);
      for (auto& [token, handler] : handlers_) now.push_back(handler);
    }
    for (auto& handler : now) handler->Invoke(sender, args);
  }

 private:
  std::mutex mutex_;
  INT64 next_ = 1;
  std::map<INT64, Ptr<Handler>> handlers_;
};

// The items of a collection, holding a reference on each interface item.
template <class T>
class Items {
 public:
  explicit Items(std::vector<T> items) : items_(std::move(items)) {
    for (auto& item : items_) add_ref_if_interface(item);
  }
  ~Items() {
    for (auto& item : items_) release_if_interface(item);
  }
  HRESULT at(UINT32 index, T* value) const {
    if (!value) return E_POINTER;
    if (index >= items_.size()) return E_BOUNDS;
    *value = items_[index];
    add_ref_if_interface(*value);
    return S_OK;
  }
  HRESULT size(UINT32* value) const {
    if (!value) return E_POINTER;
    *value = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  HRESULT index_of(T element, UINT32* index, BOOLEAN* found) const {
    if (!index || !found) return E_POINTER;
    *found = FALSE;
    *index = 0;
    for (UINT32 i = 0; i < items_.size(); ++i) {
      if (std::memcmp(&items_[i], &element, sizeof(T)) == 0) {
        *index = i;
        *found = TRUE;
        break;
      }
    }
    return S_OK;
  }
  HRESULT many(UINT32 start, UINT32 size, T* items, UINT32* count) const {
    if (!count || (size && !items)) return E_POINTER;
    *count = 0;
    for (UINT32 i = start; i < items_.size() && *count < size; ++i) {
      items[*count] = items_[i];
      add_ref_if_interface(items[*count]);
      ++*count;
    }
    return S_OK;
  }

 private:
  std::vector<T> items_;
};

// IVectorView<T>, read-only, of given items.
template <class View>
class VectorView final : public Object<View> {
  using T = AbiOf<typename View::T_complex>;

 public:
  explicit VectorView(std::vector<T> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T* value) override { return items_.at(index, value); }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* value) override { return items_.size(value); }
  HRESULT STDMETHODCALLTYPE IndexOf(T element, UINT32* index, BOOLEAN* found) override {
    return items_.index_of(element, index, found);
  }
  HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 size, T* items, UINT32* count) override {
    return items_.many(start, size, items, count);
  }

 private:
  Items<T> items_;
};

// IVector<T> of given items: the reading half; the advertisement's
// collections are not changed by their readers.
template <class Vector>
class VectorOf final : public Object<Vector> {
  using T = AbiOf<typename Vector::T_complex>;
  using Logical = typename wf::Internal::GetLogicalType<typename Vector::T_complex>::type;

 public:
  explicit VectorOf(std::vector<T> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T* value) override { return items_.at(index, value); }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* value) override { return items_.size(value); }
  HRESULT STDMETHODCALLTYPE GetView(wfc::IVectorView<Logical>** value) override {
    if (value) *value = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE IndexOf(T element, UINT32* index, BOOLEAN* found) override {
    return items_.index_of(element, index, found);
  }
  HRESULT STDMETHODCALLTYPE SetAt(UINT32, T) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InsertAt(UINT32, T) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveAt(UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Append(T) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveAtEnd() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 size, T* items, UINT32* count) override {
    return items_.many(start, size, items, count);
  }
  HRESULT STDMETHODCALLTYPE ReplaceAll(UINT32, T*) override { return E_NOTIMPL; }

 private:
  Items<T> items_;
};

// An IBuffer of bytes, its bytes reached through IBufferByteAccess.
class ByteBuffer final : public Object<wss::IBuffer, IBufferByteAccess> {
 public:
  explicit ByteBuffer(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override {
    if (!value) return E_POINTER;
    *value = static_cast<UINT32>(bytes_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override { return get_Capacity(value); }
  HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) override {
    return value <= bytes_.size() ? (bytes_.resize(value), S_OK) : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override {
    if (!value) return E_POINTER;
    *value = bytes_.data();
    return S_OK;
  }

 private:
  std::vector<BYTE> bytes_;
};

// The bytes of a caller's IBuffer: its Length, through IBufferByteAccess.
HRESULT read_buffer(wss::IBuffer* buffer, std::vector<BYTE>& bytes);

// IReference<BYTE>, the protocol error of a failed GATT request.
class ByteReference final : public Object<wf::IReference<BYTE>> {
 public:
  explicit ByteReference(BYTE value) : value_(value) {}
  HRESULT STDMETHODCALLTYPE get_Value(BYTE* value) override {
    if (!value) return E_POINTER;
    *value = value_;
    return S_OK;
  }

 private:
  BYTE value_;
};

}  // namespace fake_winrt
