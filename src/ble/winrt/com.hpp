#pragma once

// The little of COM and the Windows Runtime's ABI that the Windows BLE layer
// needs, without a projection library: owned interface pointers, HSTRINGs,
// objects of the layer's own (delegates, a buffer), and the bounded wait
// for an asynchronous operation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ble_winrt.h>
#include <roapi.h>
#include <windows.h>
#include <winstring.h>

#include "ble/winrt/addresses.hpp"

namespace brisolt::ble::winrt {

using Clock = std::chrono::steady_clock;

// The runtime's namespaces, by the short names the layer's units use.
namespace Bt = ABI::Windows::Devices::Bluetooth;
namespace Adv = ABI::Windows::Devices::Bluetooth::Advertisement;
namespace Gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace Enumeration = ABI::Windows::Devices::Enumeration;
namespace Radios = ABI::Windows::Devices::Radios;
namespace Foundation = ABI::Windows::Foundation;

// An owned interface pointer: released once, when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  Com(std::nullptr_t) {}
  // Takes a reference the caller already owns.
  static Com adopt(T* raw) {
    Com owned;
    owned.p_ = raw;
    return owned;
  }
  // Adds a reference of its own.
  static Com share(T* raw) {
    if (raw != nullptr) raw->AddRef();
    return adopt(raw);
  }
  Com(const Com& other) : p_(other.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() { reset(); }

  void reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter: releases what it held.
  T** put() {
    reset();
    return &p_;
  }

  // The object's other interface U, or none.
  template <class U>
  Com<U> as() const {
    Com<U> other;
    if (p_ != nullptr && FAILED(p_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(other.put())))) {
      other.reset();
    }
    return other;
  }

 private:
  T* p_ = nullptr;
};

// An owned HSTRING.
class HString {
 public:
  HString() = default;
  explicit HString(std::wstring_view text);
  static HString adopt(HSTRING raw) {
    HString owned;
    owned.h_ = raw;
    return owned;
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HString(HString&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  HString& operator=(HString&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~HString() {
    if (h_ != nullptr) ::WindowsDeleteString(h_);
  }
  HSTRING get() const { return h_; }
  HSTRING* put() {
    *this = HString();
    return &h_;
  }
  std::string utf8() const;

 private:
  HSTRING h_ = nullptr;
};

// The system's text for an HRESULT with its number: "Access is denied
// (0x80070005)".
std::string hresult_text(HRESULT hr);

// A call's HRESULT that failed: thrown with `doing` and the system's text,
// its failure code from the text's family (permission, not available,
// timeout, ...).
[[noreturn]] void fail_hresult(const std::string& doing, HRESULT hr);
inline void check(HRESULT hr, const std::string& doing) {
  if (FAILED(hr)) fail_hresult(doing, hr);
}

// A failure whose code comes from `family`, never from the rest of the text.
[[noreturn]] void fail(const std::string& message, const std::string& family);

// The runtime class's activation factory (or statics) interface T.
template <class T>
Com<T> activation_factory(std::wstring_view class_name, const std::string& doing) {
  const HString name(class_name);
  Com<T> factory;
  check(::RoGetActivationFactory(name.get(), __uuidof(T), reinterpret_cast<void**>(factory.put())), doing);
  return factory;
}

// Joins the calling thread to the multithreaded apartment (once per thread).
void enter_apartment();

// --- Objects of the layer's own ---------------------------------------

// The reference count and QueryInterface of an object implementing the
// interfaces `Interfaces...` (the first one answers for IUnknown and, when
// it is one, IInspectable). Every such object is agile: the runtime may
// call it from any thread.
template <class... Interfaces>
class Object : public Interfaces... {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IAgileObject)) {
      *out = static_cast<First*>(this);
    } else if constexpr (std::is_base_of_v<IInspectable, First>) {
      if (iid == __uuidof(IInspectable)) *out = static_cast<First*>(this);
    }
    if (*out == nullptr) ((iid == __uuidof(Interfaces) ? (*out = static_cast<Interfaces*>(this), true) : false) || ...);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// A new object of the layer's own, its one reference owned by the result.
template <class Implementation, class Interface, class... Args>
Com<Interface> make_object(Args&&... args) {
  return Com<Interface>::adopt(static_cast<Interface*>(new Implementation(std::forward<Args>(args)...)));
}

// A TypedEventHandler<S, A> calling `on_event` with the sender and the
// arguments; an exception it throws is swallowed (the runtime's thread
// cannot take it).
template <class Handler>
class TypedHandler final : public Object<Handler> {
  using Sender = typename ABI::Windows::Foundation::Internal::GetAbiType<typename Handler::TSender_complex>::type;
  using Args = typename ABI::Windows::Foundation::Internal::GetAbiType<typename Handler::TArgs_complex>::type;

 public:
  explicit TypedHandler(std::function<void(Sender, Args)> on_event) : on_event_(std::move(on_event)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Sender sender, Args args) override {
    try {
      on_event_(sender, args);
    } catch (...) {
    }
    return S_OK;
  }

 private:
  std::function<void(Sender, Args)> on_event_;
};

template <class Handler, class Fn>
Com<Handler> typed_handler(Fn on_event) {
  return make_object<TypedHandler<Handler>, Handler>(std::move(on_event));
}

// An IBuffer over bytes of the layer's own, for writes.
class ByteBuffer final : public Object<ABI::Windows::Storage::Streams::IBuffer, IBufferByteAccess> {
 public:
  explicit ByteBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override;
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override;
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override;
  HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override;
  HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override;
  HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) override;
  HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override;

 private:
  std::vector<uint8_t> bytes_;
};

// The bytes of any IBuffer.
std::vector<uint8_t> buffer_bytes(ABI::Windows::Storage::Streams::IBuffer* buffer);

// --- Asynchronous operations -------------------------------------------

// How long a call that needs no radio time may take (the adapter, its
// radio, a descriptor or value write), as the Linux layer bounds BlueZ's.
constexpr auto QUICK_CALL = std::chrono::seconds(10);

// How a wait for an operation ended, when it did not complete.
enum class Unfinished { none, deadline, shutdown };

namespace detail {

struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  AsyncStatus status = AsyncStatus::Started;
};

// Waits for `completion`; cancels `info` when the wait gives up, and throws
// ShutdownInProgress when it gave up for the shutdown.
Unfinished wait_for(Completion& completion, IAsyncInfo* info, Clock::time_point deadline);
[[noreturn]] void fail_operation(IAsyncInfo* info, AsyncStatus status, const std::string& doing);

}  // namespace detail

template <class Operation>
using AbiResult = typename ABI::Windows::Foundation::Internal::GetAbiType<typename Operation::TResult_complex>::type;

// Waits for `operation` until `deadline`, or until the bridge is asked to
// end. Completed: the result (an interface pointer, owned by the caller,
// or a value). Failed: throws with the operation's error. Deadline or
// shutdown: the operation is cancelled (without waiting for it), and the
// shutdown throws ShutdownInProgress while the deadline calls `on_deadline`,
// which may throw a failure of its own; otherwise "<doing> failed: timeout."
// is thrown.
template <class Operation>
auto await_operation(Operation* operation, Clock::time_point deadline, const std::string& doing,
                     const std::function<void()>& on_deadline) {
  using Logical =
      typename ABI::Windows::Foundation::Internal::GetLogicalType<typename Operation::TResult_complex>::type;
  using Handler = ABI::Windows::Foundation::IAsyncOperationCompletedHandler<Logical>;
  using Result = AbiResult<Operation>;

  auto completion = std::make_shared<detail::Completion>();
  class OnCompleted final : public Object<Handler> {
   public:
    explicit OnCompleted(std::shared_ptr<detail::Completion> completion) : completion_(std::move(completion)) {}
    HRESULT STDMETHODCALLTYPE Invoke(ABI::Windows::Foundation::IAsyncOperation<Logical>*, AsyncStatus status) override {
      {
        std::lock_guard lock(completion_->mutex);
        completion_->done = true;
        completion_->status = status;
      }
      completion_->changed.notify_all();
      return S_OK;
    }

   private:
    std::shared_ptr<detail::Completion> completion_;
  };

  Com<IAsyncInfo> info;
  check(operation->QueryInterface(__uuidof(IAsyncInfo), reinterpret_cast<void**>(info.put())), doing);
  const auto handler = make_object<OnCompleted, Handler>(completion);
  check(operation->put_Completed(handler.get()), doing);
  const Unfinished unfinished = detail::wait_for(*completion, info.get(), deadline);
  if (unfinished == Unfinished::deadline) {
    on_deadline();
    fail(doing + " failed: timeout.", "timeout");
  }
  if (completion->status != AsyncStatus::Completed) detail::fail_operation(info.get(), completion->status, doing);
  Result result{};
  check(operation->GetResults(&result), doing);
  if constexpr (std::is_pointer_v<Result>) {
    return Com<std::remove_pointer_t<Result>>::adopt(result);
  } else {
    return result;
  }
}

// The 36-character lower-case form of a UUID.
inline std::string uuid_text(const GUID& uuid) { return uuid_text(uuid.Data1, uuid.Data2, uuid.Data3, uuid.Data4); }

}  // namespace brisolt::ble::winrt
