/*
 * Turns notifications on and off for one GATT characteristic, writes values to it, and turns GATT
 * statuses into classified failures. Incoming values travel from the runtime's ValueChanged event
 * through a handler into a shared Subscription, whose lock decides whether the callback still
 * runs. Subscribing registers the handler first and then writes the device's configuration
 * descriptor; ending works locally and needs no answer from the device. Descriptor and value
 * writes each wait at most QUICK_CALL.
 */
#include "ble/winrt/characteristic.hpp"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace brisolt::ble::winrt {

namespace {

using Cccd = Gatt::GattClientCharacteristicConfigurationDescriptorValue;
using ValueChangedHandler = Foundation::ITypedEventHandler<Gatt::GattCharacteristic*, Gatt::GattValueChangedEventArgs*>;

// Two results are checked: the HRESULT says whether Windows accepted the call, the GATT status
// whether the device carried it out.
void write_cccd(Gatt::IGattCharacteristic* gatt, Cccd value, const std::string& doing) {
  Com<Foundation::IAsyncOperation<Gatt::GattCommunicationStatus>> operation;
  check(gatt->WriteClientCharacteristicConfigurationDescriptorAsync(value, operation.put()), doing);
  const auto status = await_operation(operation.get(), Clock::now() + QUICK_CALL, doing,
                                      [&] { fail(doing + " failed: timeout waiting for the device.", "timeout"); });
  if (status != Gatt::GattCommunicationStatus_Success) fail_status(doing, status);
}

}  // namespace

// Each case ends in a fail() that does not return, so none falls through to the next and no break
// is needed.
void fail_status(const std::string& doing, Gatt::GattCommunicationStatus status, std::optional<int> att_error) {
  switch (status) {
    case Gatt::GattCommunicationStatus_Unreachable:
      fail(doing + " failed: the device is unreachable.", "BLE device unreachable");
    case Gatt::GattCommunicationStatus_AccessDenied:
      fail(doing + " failed: permission denied by Windows or the device.", "permission");
    case Gatt::GattCommunicationStatus_ProtocolError: {
      char code[8] = "unknown";
      // An ATT error of 5 gives "0x05". Without a code the text stays "unknown", which fills the
      // eight bytes with its terminator.
      if (att_error) std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(*att_error));
      fail(doing + " failed: the device refused it (ATT error " + code + ").", "BLE protocol error");
    }
    default:
      fail(doing + " failed: GATT status " + std::to_string(static_cast<int>(status)) + ".", "BLE GATT failure");
  }
}

// The callback runs only while the subscription is active, and never once
// it has been ended.
struct Characteristic::Subscription {
  // Held while the callback runs, so end() waits for a delivery in progress. The callback must
  // therefore not end its own subscription: the mutex is not recursive and the thread would block
  // on itself.
  std::mutex mutex;
  bool active = true;
  NotificationCallback callback;

  void deliver(std::span<const uint8_t> value) {
    std::lock_guard lock(mutex);
    if (active && callback) callback(value);
  }
  void end() {
    std::lock_guard lock(mutex);
    active = false;
  }
};

void Characteristic::subscribe(const std::string& uuid, NotificationCallback callback) {
  Cccd value;
  if (properties_ & Gatt::GattCharacteristicProperties_Notify) {
    value = Gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify;
  } else if (properties_ & Gatt::GattCharacteristicProperties_Indicate) {
    value = Gatt::GattClientCharacteristicConfigurationDescriptorValue_Indicate;
  } else {
    fail("BLE start notify on " + uuid + " failed: the characteristic can neither notify nor indicate.",
         "BLE notify not supported");
  }
  // Comes after the check of the properties, so a refused request leaves the earlier subscription
  // running. It must come before the new handler is added, because value_changed_ holds a single
  // token and the old one is needed to remove the old handler.
  end_subscription();
  // Shared with the handler, so an event that arrives late still finds a live object and sees that
  // it is no longer active.
  auto subscription = std::make_shared<Subscription>();
  subscription->callback = std::move(callback);
  const auto handler = typed_handler<ValueChangedHandler>(
      [subscription](Gatt::IGattCharacteristic*, Gatt::IGattValueChangedEventArgs* args) {
        if (args == nullptr) return;
        Com<ABI::Windows::Storage::Streams::IBuffer> buffer;
        if (FAILED(args->get_CharacteristicValue(buffer.put()))) return;
        const auto bytes = buffer_bytes(buffer.get());
        subscription->deliver(bytes);
      });
  // The callback is in place before the device is asked to notify.
  check(gatt_->add_ValueChanged(handler.get(), &value_changed_), "BLE start notify on " + uuid);
  // Set only once the handler is registered, so end_subscription() never removes a token that was
  // not given out.
  subscription_ = subscription;
  try {
    write_cccd(gatt_.get(), value, "BLE start notify on " + uuid);
  } catch (...) {
    // The device did not accept the request, so the handler is taken out again and the object is
    // left unsubscribed.
    end_subscription();
    throw;
  }
}

void Characteristic::unsubscribe(const std::string& uuid) {
  // Remembered first, because end_subscription() clears the pointer. With no subscription the
  // device is not asked at all.
  const bool subscribed = subscription_ != nullptr;
  end_subscription();
  if (subscribed) {
    write_cccd(gatt_.get(), Gatt::GattClientCharacteristicConfigurationDescriptorValue_None,
               "BLE stop notify on " + uuid);
  }
}

void Characteristic::end_subscription() noexcept {
  if (!subscription_) return;
  // Silenced before the handler is removed: an event already on its way is then dropped by
  // deliver().
  subscription_->end();
  gatt_->remove_ValueChanged(value_changed_);
  subscription_.reset();
}

void Characteristic::write(std::span<const uint8_t> bytes, bool with_response) {
  const auto writer = gatt_.as<Gatt::IGattCharacteristic3>();
  if (!writer) fail("BLE write failed: this Windows has no write with result.", "not available");
  // The buffer owns a copy of the bytes. A write that times out is cancelled without waiting, so
  // the operation may outlast the caller's span.
  const auto buffer = make_object<ByteBuffer, ABI::Windows::Storage::Streams::IBuffer>(
      std::vector<uint8_t>(bytes.begin(), bytes.end()));
  Com<Foundation::IAsyncOperation<Gatt::GattWriteResult*>> operation;
  check(writer->WriteValueWithResultAndOptionAsync(
            buffer.get(),
            with_response ? Gatt::GattWriteOption_WriteWithResponse : Gatt::GattWriteOption_WriteWithoutResponse,
            operation.put()),
        "BLE write");
  const auto result = await_operation(operation.get(), Clock::now() + QUICK_CALL, "BLE write",
                                      [] { fail("BLE write failed: timeout waiting for the device.", "timeout"); });
  Gatt::GattCommunicationStatus status = Gatt::GattCommunicationStatus_Success;
  if (result) check(result->get_Status(&status), "BLE write");
  if (status == Gatt::GattCommunicationStatus_Success) return;
  std::optional<int> att_error;
  if (result && status == Gatt::GattCommunicationStatus_ProtocolError) {
    Com<Foundation::IReference<BYTE>> error;
    BYTE code = 0;
    // Reading the code is best effort: if any step fails, att_error stays empty and the failure
    // says "unknown" instead of hiding the refusal behind another error.
    if (SUCCEEDED(result->get_ProtocolError(error.put())) && error && SUCCEEDED(error->get_Value(&code))) {
      att_error = code;
    }
  }
  fail_status("BLE write", status, att_error);
}

}  // namespace brisolt::ble::winrt
