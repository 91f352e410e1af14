/*
 * Carries the non-template part of the COM layer: strings, error classification, apartment entry,
 * the byte buffer and the bounded wait. Failed HRESULTs funnel through fail_hresult() into a
 * classified failure that holds a message and a family. For asynchronous calls, the completion
 * handler fills a shared record under its mutex, and wait_for() sleeps on that record until
 * completion, deadline or shutdown.
 */
#include "ble/winrt/com.hpp"

#include <cstdio>
#include <cstring>

#include "host_link/process/termination.hpp"
#include "host_link/protocol/failure.hpp"
#include "host_link/system/win32_error.hpp"
#include "host_link/system/win32_text.hpp"

namespace brisolt::ble::winrt {

HString::HString(std::wstring_view text) {
  // A failed creation leaves a null handle, which Windows treats as the empty string, so the
  // constructor does not throw.
  if (FAILED(::WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &h_))) h_ = nullptr;
}

std::string HString::utf8() const {
  UINT32 length = 0;
  const wchar_t* raw = ::WindowsGetStringRawBuffer(h_, &length);
  if (raw == nullptr) return {};
  return host_link::to_utf8(std::wstring_view(raw, length));
}

std::string hresult_text(HRESULT hr) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(hr));
  return host_link::win32_error_text(static_cast<uint32_t>(hr)) + " (" + number + ")";
}

void fail(const std::string& message, const std::string& family) {
  throw host_link::ClassifiedFailure(message, family);
}

void fail_hresult(const std::string& doing, HRESULT hr) {
  // The text names the family, so that the text alone (as a status shows
  // it) gives the same failure code as the failure.
  const char* family = nullptr;
  const char* what = nullptr;
  // HRESULT is signed and failures are negative, so the value and the labels are cast to the same
  // unsigned type to compare bit for bit.
  switch (static_cast<uint32_t>(hr)) {
    case static_cast<uint32_t>(E_ACCESSDENIED):
      family = "permission", what = "permission denied";
      break;
    case static_cast<uint32_t>(REGDB_E_CLASSNOTREG):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)):
      family = what = "not available";
      break;
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_READY)):
      family = "powered off", what = "the radio is powered off";
      break;
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_FOUND)):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE)):
      family = what = "not found";
      break;
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_TIMEOUT)):
    case static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT)):
      family = what = "timeout";
      break;
    default:
      // The system's own words decide, never what the host wrote.
      fail(doing + " failed: " + hresult_text(hr) + ".", hresult_text(hr));
  }
  // For E_ACCESSDENIED during "BLE write" this reads "BLE write failed: permission denied (...)",
  // with the system's text and 0x80070005 in the brackets.
  fail(doing + " failed: " + what + " (" + hresult_text(hr) + ").", family);
}

void enter_apartment() {
  thread_local bool entered = false;
  if (entered) return;
  // S_FALSE: already in the multithreaded apartment. RPC_E_CHANGED_MODE: the
  // thread is single-threaded already, and the runtime's objects are agile.
  const HRESULT hr = ::RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) fail_hresult("Starting the Windows Runtime", hr);
  // Set only after success, so a thread whose start failed tries again on its next call.
  entered = true;
}

// --- ByteBuffer -------------------------------------------------------

HRESULT ByteBuffer::GetIids(ULONG* count, IID** iids) {
  // The array comes from CoTaskMemAlloc, and by COM's rules the caller frees it.
  if (count == nullptr || iids == nullptr) return E_POINTER;
  *iids = static_cast<IID*>(::CoTaskMemAlloc(sizeof(IID)));
  if (*iids == nullptr) return E_OUTOFMEMORY;
  (*iids)[0] = __uuidof(ABI::Windows::Storage::Streams::IBuffer);
  *count = 1;
  return S_OK;
}

HRESULT ByteBuffer::GetRuntimeClassName(HSTRING* name) {
  if (name == nullptr) return E_POINTER;
  static constexpr wchar_t CLASS_NAME[] = L"Windows.Storage.Streams.Buffer";
  // The array's size counts the terminator, which the HSTRING length must leave out.
  return ::WindowsCreateString(CLASS_NAME, static_cast<UINT32>(std::size(CLASS_NAME) - 1), name);
}

HRESULT ByteBuffer::GetTrustLevel(TrustLevel* level) {
  if (level == nullptr) return E_POINTER;
  *level = BaseTrust;
  return S_OK;
}

HRESULT ByteBuffer::get_Capacity(UINT32* value) {
  if (value == nullptr) return E_POINTER;
  *value = static_cast<UINT32>(bytes_.size());
  return S_OK;
}

// The buffer is created full, so its length equals its capacity; put_Length() accepts that one
// value and refuses others.
HRESULT ByteBuffer::get_Length(UINT32* value) { return get_Capacity(value); }

HRESULT ByteBuffer::put_Length(UINT32 value) { return value == bytes_.size() ? S_OK : E_INVALIDARG; }

// Hands out a pointer into bytes_, valid only while the caller keeps a reference to this object.
HRESULT ByteBuffer::Buffer(BYTE** value) {
  if (value == nullptr) return E_POINTER;
  *value = bytes_.data();
  return S_OK;
}

// Failures give an empty vector, which the caller cannot tell from an empty value. The result is a
// copy, so it stays valid after the buffer is released.
std::vector<uint8_t> buffer_bytes(ABI::Windows::Storage::Streams::IBuffer* buffer) {
  if (buffer == nullptr) return {};
  UINT32 length = 0;
  if (FAILED(buffer->get_Length(&length)) || length == 0) return {};
  Com<IBufferByteAccess> access;
  // IBuffer itself offers sizes but no data pointer; the bytes are reached through this second
  // interface.
  if (FAILED(buffer->QueryInterface(__uuidof(IBufferByteAccess), reinterpret_cast<void**>(access.put())))) return {};
  BYTE* bytes = nullptr;
  if (FAILED(access->Buffer(&bytes)) || bytes == nullptr) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

// --- Asynchronous operations -------------------------------------------

namespace detail {

Unfinished wait_for(Completion& completion, IAsyncInfo* info, Clock::time_point deadline) {
  Unfinished unfinished = Unfinished::none;
  {
    // Given the same mutex and condition variable, so that a shutdown can end the wait. Declared
    // before the lock, it is destroyed after the lock has been released.
    host_link::ShutdownWaker waker(completion.mutex, completion.changed);
    std::unique_lock lock(completion.mutex);
    const bool done = completion.changed.wait_until(
        lock, deadline, [&] { return completion.done || host_link::shutdown_requested().raised(); });
    // Completion wins over the other two: if the operation finished just as shutdown was raised,
    // its result is still used. Otherwise a true predicate can only mean shutdown, and a false one
    // means the deadline passed.
    if (!completion.done) unfinished = done ? Unfinished::shutdown : Unfinished::deadline;
  }
  if (unfinished == Unfinished::none) return unfinished;
  // Cancelled without waiting: the operation's own thread completes it.
  info->Cancel();
  // Thrown only after Cancel(), so the operation is not left running on either path. The deadline
  // is returned instead, for the caller to choose its own failure.
  if (unfinished == Unfinished::shutdown) throw host_link::ShutdownInProgress();
  return unfinished;
}

void fail_operation(IAsyncInfo* info, AsyncStatus status, const std::string& doing) {
  if (status == AsyncStatus::Canceled) fail(doing + " failed: the system cancelled it.", "cancelled");
  HRESULT hr = E_FAIL;
  // An operation that failed may give no error code, or one that says success. E_FAIL replaces
  // both, so the failure never carries a success text.
  if (FAILED(info->get_ErrorCode(&hr)) || SUCCEEDED(hr)) hr = E_FAIL;
  fail_hresult(doing, hr);
}

}  // namespace detail

}  // namespace brisolt::ble::winrt
