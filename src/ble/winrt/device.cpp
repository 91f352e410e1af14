#include "ble/winrt/device.hpp"

#include "ble/winrt/runtime_classes.hpp"

namespace brisolt::ble::winrt {

namespace {

// The ATT header of a write: what a write's value may take of the PDU.
constexpr int WRITE_HEADER_BYTES = 3;

using StatusChangedHandler = Foundation::ITypedEventHandler<Bt::BluetoothLEDevice*, IInspectable*>;

}  // namespace

Device::Device() : status_(std::make_shared<LinkStatus>()) {}

void Device::open(uint64_t address, const ConnectAttempt& attempt) {
  const auto statics = activation_factory<Bt::IBluetoothLEDeviceStatics>(DEVICE_CLASS, attempt.connect_failure());
  Com<Foundation::IAsyncOperation<Bt::BluetoothLEDevice*>> open;
  check(statics->FromBluetoothAddressAsync(address, open.put()), attempt.connect_failure());
  device_ = attempt.await(open.get());
  if (!device_) fail("BLE device " + attempt.target_name() + " was not found.", "not found");
}

void Device::watch_status(const ConnectAttempt& attempt) {
  const auto on_status =
      typed_handler<StatusChangedHandler>([status = status_](Bt::IBluetoothLEDevice* sender, IInspectable*) {
        Bt::BluetoothConnectionStatus now = Bt::BluetoothConnectionStatus_Disconnected;
        if (sender != nullptr && SUCCEEDED(sender->get_ConnectionStatus(&now))) {
          status->connected = now == Bt::BluetoothConnectionStatus_Connected;
        }
      });
  check(device_->add_ConnectionStatusChanged(on_status.get(), &status_changed_), attempt.connect_failure());
  watching_status_ = true;
}

void Device::open_session(const ConnectAttempt& attempt) {
  const auto device4 = device_.as<Bt::IBluetoothLEDevice4>();
  if (!device4) return;
  Com<Bt::IBluetoothDeviceId> id;
  if (FAILED(device4->get_BluetoothDeviceId(id.put())) || !id) return;
  const auto sessions = activation_factory<Gatt::IGattSessionStatics>(SESSION_CLASS, attempt.connect_failure());
  Com<Foundation::IAsyncOperation<Gatt::GattSession*>> open_session;
  check(sessions->FromDeviceIdAsync(id.get(), open_session.put()), attempt.connect_failure());
  session_ = attempt.await(open_session.get());
  if (session_) session_->put_MaintainConnection(true);
}

std::optional<int> Device::write_size() const {
  UINT16 pdu = 0;
  if (session_ && SUCCEEDED(session_->get_MaxPduSize(&pdu)) && pdu > WRITE_HEADER_BYTES) {
    return pdu - WRITE_HEADER_BYTES;
  }
  return std::nullopt;
}

void Device::confirm_connected(const ConnectAttempt& attempt) {
  // The link counts as up before its status is read, not after: a drop
  // that the runtime raises after the read clears the flag again, and one
  // before it fails the connect here.
  status_->connected = true;
  Bt::BluetoothConnectionStatus now = Bt::BluetoothConnectionStatus_Disconnected;
  device_->get_ConnectionStatus(&now);
  if (now != Bt::BluetoothConnectionStatus_Connected) {
    fail(attempt.connect_failure() + " failed: the device dropped the link before its services were known.",
         "BLE link dropped");
  }
}

void Device::close() noexcept {
  if (device_ && watching_status_) device_->remove_ConnectionStatusChanged(status_changed_);
  watching_status_ = false;
  status_->connected = false;
  if (session_) {
    session_->put_MaintainConnection(false);
    if (const auto closable = session_.as<Foundation::IClosable>()) closable->Close();
    session_.reset();
  }
  if (device_) {
    if (const auto closable = device_.as<Foundation::IClosable>()) closable->Close();
    device_.reset();
  }
}

}  // namespace brisolt::ble::winrt
