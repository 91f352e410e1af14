// The fake Windows Runtime for Bluetooth LE, reached as the BLE layer reaches
// the real one: RoGetActivationFactory in a Wine prefix where
// brisolt_fake_winrt.dll is registered (run-smoke-test does that). The test
// writes the script and the log path itself before the first activation;
// --radio-off and --radio-denied choose the scripts of those suites.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "com_support.hpp"

namespace fake_winrt {
namespace {

namespace wdb = ABI::Windows::Devices::Bluetooth;
namespace wdba = ABI::Windows::Devices::Bluetooth::Advertisement;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace wde = ABI::Windows::Devices::Enumeration;
namespace wdr = ABI::Windows::Devices::Radios;

// Picks both the script that script_text writes and the suite that can run: the RadioOff and
// RadioDenied tests skip themselves unless their value is set. The FakeWinrt tests have no such
// guard and expect the normal script, so a run with either flag has to filter them out.
enum class Variant { normal, radio_off, radio_denied };
Variant variant = Variant::normal;
// Set by main before any test runs, then only read. The fake learns the same path through
// BRISOLT_FAKE_WINRT_LOG.
std::string log_path;

// The script and the log write these as text, highest byte first: 0xAABBCCDDEE01 is
// "AA:BB:CC:DD:EE:01". A change here needs the same change in script_text and in the log lines the
// tests look for.
constexpr uint64_t DONGLE = 0xAABBCCDDEE01;
constexpr uint64_t STREAMER = 0xAABBCCDDEE02;
constexpr uint64_t FLAKY = 0xAABBCCDDEE03;
constexpr uint64_t SILENT = 0xAABBCCDDEE04;
constexpr uint64_t STUBBORN = 0xAABBCCDDEE05;

// Lower case with no braces, the form uuid_text produces. They serve as keys into
// Walk::characteristics and as parts of expected log lines, so another spelling of the same UUID
// would not match.
const char* const FFF0 = "0000fff0-0000-1000-8000-00805f9b34fb";
const char* const FFF1 = "0000fff1-0000-1000-8000-00805f9b34fb";
const char* const FFF2 = "0000fff2-0000-1000-8000-00805f9b34fb";
const char* const FFF3 = "0000fff3-0000-1000-8000-00805f9b34fb";

// One service: fff1 notifies, fff2 takes writes, fff3 refuses them.
std::string gatt_database() {
  // A fragment of a JSON object, not a whole one: script_text puts it after a comma inside a
  // device and goes on with another. The properties are GattCharacteristicProperties bits: 16 is
  // notify, 12 is write (8) plus write without response (4), and 8 is write alone.
  return R"("services": [{"uuid": "0000fff0-0000-1000-8000-00805f9b34fb", "handle": 16, "characteristics": [
              {"uuid": "0000fff1-0000-1000-8000-00805f9b34fb", "handle": 18, "properties": 16},
              {"uuid": "0000fff2-0000-1000-8000-00805f9b34fb", "handle": 21, "properties": 12},
              {"uuid": "0000fff3-0000-1000-8000-00805f9b34fb", "handle": 24, "properties": 8,
               "write_status": "protocol_error"}]}])";
}

// Depends on variant, so main must have parsed the arguments before calling it.
std::string script_text() {
  // An advertisement is scripted although none may arrive. Without it the RadioOff test would pass
  // on an empty script and prove nothing about the radio.
  if (variant == Variant::radio_off)
    return R"({"adapter": {"low_energy": true, "radio": "off"},
      "advertisements": [{"address": "AA:BB:CC:DD:EE:01", "delay_ms": 1}]})";
  if (variant == Variant::radio_denied) return R"({"adapter": {"low_energy": true, "radio": "denied"}})";
  // Each device serves particular tests. The Streamer would send for about 1000 seconds (1,000,000
  // values, 1000 microseconds apart), so it is still sending when its test closes it. The Flaky
  // one has 100 values scripted but loses its link after 10. The Silent one never connects, and
  // the Stubborn one refuses pairing.
  return R"({
    "adapter": {"low_energy": true, "radio": "on"},
    "advertisements": [
      {"address": "AA:BB:CC:DD:EE:01", "delay_ms": 20, "local_name": "OBD Dongle", "rssi": -60,
       "service_uuids": ["0000fff0-0000-1000-8000-00805f9b34fb"], "manufacturer_ids": [76, 301],
       "type": "connectable"},
      {"address": "AA:BB:CC:DD:EE:02", "delay_ms": 20, "type": "non_connectable"}
    ],
    "devices": [
      {"address": "AA:BB:CC:DD:EE:01", "name": "OBD Dongle", "max_pdu": 247, "pairing": "accept", )" +
         gatt_database() + R"(,
       "notify": {"characteristic": "0000fff1-0000-1000-8000-00805f9b34fb", "count": 50, "interval_us": 0, "size": 20}},
      {"address": "AA:BB:CC:DD:EE:02", "name": "Streamer", )" +
         gatt_database() + R"(,
       "notify": {"characteristic": "0000fff1-0000-1000-8000-00805f9b34fb", "count": 1000000, "interval_us": 1000, "size": 8}},
      {"address": "AA:BB:CC:DD:EE:03", "name": "Flaky", )" +
         gatt_database() + R"(,
       "notify": {"characteristic": "0000fff1-0000-1000-8000-00805f9b34fb", "count": 100, "interval_us": 0, "size": 4},
       "lose_link_after": 10},
      {"address": "AA:BB:CC:DD:EE:04", "name": "Silent", "connect": "never"},
      {"address": "AA:BB:CC:DD:EE:05", "name": "Stubborn", "pairing": "refuse"}
    ]})";
}

// Opens the file anew on each call, so lines the fake has added since the last call are seen. A
// log that does not exist yet reads as an empty string.
std::string read_log() {
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the fake's log has this line.
bool log_has(const std::string& line) {
  // Compares whole lines, so a log line ending in "0a0b" does not satisfy a search for the one
  // ending in "0a". The log is read once per call with no waiting: the line must be there by the
  // time a test asks.
  std::istringstream lines(read_log());
  for (std::string each; std::getline(lines, each);)
    if (each == line) return true;
  return false;
}

// A handler calling a function.
template <class H, class... A>
class Callback final : public Object<H> {
 public:
  // The types in A must be exactly the parameters of H's Invoke in their ABI form, or the override
  // does not compile. That is why the tests name interface types here and runtime class types in
  // the handler's own type.
  explicit Callback(std::function<void(A...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    // Runs on whichever thread raises the event, so the function has to guard what it shares with
    // the test thread.
    f_(args...);
    return S_OK;
  }

 private:
  std::function<void(A...)> f_;
};

// Something a handler signals and the test waits for (a generous bound: a
// fake that never signals fails the test instead of hanging it).
class Signal {
 public:
  // The flag stays set, so a wait that starts after the event returns at once. Nothing resets it,
  // so one Signal stands for one event. Notifying under the lock keeps a waiter from returning,
  // and perhaps destroying the Signal, while notify_all is still using the condition variable.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping and after each wakeup, so an early set is not
    // missed and a spurious wakeup does not count. False means 20 seconds passed without a set.
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits for an operation to complete and returns its status.
template <class Op>
AsyncStatus await(Op* op) {
  using Logical = typename wf::Internal::GetLogicalType<typename Op::TResult_complex>::type;
  using Handler = wf::IAsyncOperationCompletedHandler<Logical>;
  // Shared with the handler instead of living on this stack frame: if the wait times out, the
  // operation may still call the handler after this function has returned.
  auto done = std::make_shared<Signal>();
  // Started is what the caller gets back after a timeout, which result_of then reports as not
  // Completed.
  auto status = std::make_shared<std::atomic<AsyncStatus>>(Started);
  auto handler = make<Callback<Handler, Op*, AsyncStatus>>([done, status](Op*, AsyncStatus s) {
    *status = s;
    // Signalled only after the status is stored, so the waiting thread reads the final value.
    done->set();
  });
  // A Windows Runtime operation accepts a Completed handler once, so an operation can be awaited
  // only once. A handler set after the operation has ended must still be called; the cancel test
  // relies on that.
  EXPECT_EQ(op->put_Completed(handler.get()), S_OK);
  EXPECT_TRUE(done->wait());
  return *status;
}

// The result of an operation that must complete.
template <class Op, class R = AbiOf<typename Op::TResult_complex>>
R result_of(Op* op) {
  // Starts as null or zero, which is what the caller gets if GetResults fails. The checks here are
  // non-fatal, so the caller still has to test a pointer before using it. When R is an interface
  // pointer, the caller owns the reference and adopts it.
  R result{};
  EXPECT_EQ(await(op), Completed);
  EXPECT_EQ(op->GetResults(&result), S_OK);
  return result;
}

template <class I, class From>
Ptr<I> query(From* from) {
  // Stays null when the query fails, so the failed check comes with an empty Ptr. On success
  // QueryInterface has already added the reference, which is why the result is adopted and not
  // counted again.
  I* out = nullptr;
  EXPECT_EQ(from->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out)), S_OK);
  return Ptr<I>::adopt(out);
}

template <class I>
Ptr<I> factory(const char* class_name) {
  // Widens one char to one wchar_t, which is right for ASCII only; the class names passed here are
  // ASCII.
  std::wstring wide(class_name, class_name + std::strlen(class_name));
  HSTRING name = nullptr;
  EXPECT_EQ(WindowsCreateString(wide.c_str(), static_cast<UINT32>(wide.size()), &name), S_OK);
  I* out = nullptr;
  // The result is kept in a variable so that the name can be deleted on success and failure alike
  // before the check. A failed activation gives an empty Ptr, which callers test.
  const HRESULT hr = RoGetActivationFactory(name, __uuidof(I), reinterpret_cast<void**>(&out));
  WindowsDeleteString(name);
  EXPECT_EQ(hr, S_OK) << class_name << " is not registered in this prefix (run-smoke-test registers it)";
  return Ptr<I>::adopt(out);
}

// Takes over the string and deletes it, so the caller must not use or delete it afterwards. A null
// HSTRING is the Windows Runtime's empty string and gives "". Each UTF-16 unit is narrowed to one
// char, which suits the ASCII names in the script.
std::string text_of(HSTRING s) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(s, &length);
  std::string text(raw, raw + length);
  WindowsDeleteString(s);
  return text;
}

std::string uuid_text(const GUID& g) {
  // Room for 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  // Data1 to Data3 print as numbers and Data4 byte by byte, its first two bytes forming the fourth
  // group. With Data1 0xfff0, Data2 0, Data3 0x1000 and Data4 80 00 00 80 5f 9b 34 fb the text is
  // that of FFF0. The cast makes Data1 fit the %08lx format.
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", (unsigned long)g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

// The layer's own IBuffer, as it passes one to writes.
class TestBuffer final : public Object<wss::IBuffer, IBufferByteAccess> {
 public:
  explicit TestBuffer(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
  // The buffer is full from the start and its size is fixed, so capacity and length are the same
  // number and put_Length is refused.
  HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override {
    *value = static_cast<UINT32>(bytes_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override { return get_Capacity(value); }
  HRESULT STDMETHODCALLTYPE put_Length(UINT32) override { return E_NOTIMPL; }
  // Hands out a pointer into the vector with no copy. It stays valid as long as this object lives,
  // because the vector is not resized after construction.
  HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override {
    *value = bytes_.data();
    return S_OK;
  }

 private:
  std::vector<BYTE> bytes_;
};

// An address the script does not know still completes the operation, but with a null device, so an
// empty Ptr is a normal answer here. The tests check it before going on.
Ptr<wdb::IBluetoothLEDevice> device_at(uint64_t address) {
  auto statics = factory<wdb::IBluetoothLEDeviceStatics>("Windows.Devices.Bluetooth.BluetoothLEDevice");
  if (!statics) return {};
  wf::IAsyncOperation<wdb::BluetoothLEDevice*>* op = nullptr;
  EXPECT_EQ(statics->FromBluetoothAddressAsync(address, &op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<wdb::BluetoothLEDevice*>>::adopt(op);
  return Ptr<wdb::IBluetoothLEDevice>::adopt(result_of(op));
}

// A device's characteristics after the uncached services walk, by UUID.
struct Walk {
  Ptr<gatt::IGattDeviceService> service;
  std::map<std::string, Ptr<gatt::IGattCharacteristic>> characteristics;
};

// Asks for the services and then for the characteristics of the one service, each time uncached.
// On a failed step it may return an empty or partial Walk with the failure already recorded, so
// callers assert on service or on the characteristic they need.
Walk walk(wdb::IBluetoothLEDevice* device) {
  Walk w;
  auto device3 = query<wdb::IBluetoothLEDevice3>(device);
  wf::IAsyncOperation<gatt::GattDeviceServicesResult*>* op = nullptr;
  EXPECT_EQ(device3->GetGattServicesWithCacheModeAsync(wdb::BluetoothCacheMode_Uncached, &op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<gatt::GattDeviceServicesResult*>>::adopt(op);
  auto result = Ptr<gatt::IGattDeviceServicesResult>::adopt(result_of(op));
  if (!result) return w;
  gatt::GattCommunicationStatus status;
  EXPECT_EQ(result->get_Status(&status), S_OK);
  EXPECT_EQ(status, gatt::GattCommunicationStatus_Success);
  wfc::IVectorView<gatt::GattDeviceService*>* services = nullptr;
  EXPECT_EQ(result->get_Services(&services), S_OK);
  auto keep_services = Ptr<wfc::IVectorView<gatt::GattDeviceService*>>::adopt(services);
  UINT32 count = 0;
  EXPECT_EQ(services->get_Size(&count), S_OK);
  EXPECT_EQ(count, 1u);
  // The check above only records the failure; this return keeps GetAt(0) from being tried on an
  // empty list.
  if (count != 1) return w;
  gatt::IGattDeviceService* service = nullptr;
  EXPECT_EQ(services->GetAt(0, &service), S_OK);
  // From here the Walk owns the reference, and the raw pointer stays usable below because w holds
  // it.
  w.service = Ptr<gatt::IGattDeviceService>::adopt(service);

  auto service3 = query<gatt::IGattDeviceService3>(service);
  wf::IAsyncOperation<gatt::GattCharacteristicsResult*>* cop = nullptr;
  EXPECT_EQ(service3->GetCharacteristicsWithCacheModeAsync(wdb::BluetoothCacheMode_Uncached, &cop), S_OK);
  auto keep_cop = Ptr<wf::IAsyncOperation<gatt::GattCharacteristicsResult*>>::adopt(cop);
  auto cresult = Ptr<gatt::IGattCharacteristicsResult>::adopt(result_of(cop));
  wfc::IVectorView<gatt::GattCharacteristic*>* list = nullptr;
  EXPECT_EQ(cresult->get_Characteristics(&list), S_OK);
  auto keep_list = Ptr<wfc::IVectorView<gatt::GattCharacteristic*>>::adopt(list);
  EXPECT_EQ(list->get_Size(&count), S_OK);
  for (UINT32 i = 0; i < count; ++i) {
    gatt::IGattCharacteristic* c = nullptr;
    EXPECT_EQ(list->GetAt(i, &c), S_OK);
    GUID uuid;
    EXPECT_EQ(c->get_Uuid(&uuid), S_OK);
    // GetAt hands over a reference, which the map takes. Tests look entries up with operator[],
    // which adds an empty Ptr for a missing UUID; asserting on the entry is what catches that.
    w.characteristics[uuid_text(uuid)] = Ptr<gatt::IGattCharacteristic>::adopt(c);
  }
  return w;
}

// A protocol error is present only when the result carried one, so a plain success or an
// unreachable device leaves it empty.
struct WriteOutcome {
  gatt::GattCommunicationStatus status = gatt::GattCommunicationStatus_Success;
  std::optional<BYTE> protocol_error;
};

WriteOutcome write(gatt::IGattCharacteristic* c, std::vector<BYTE> bytes, gatt::GattWriteOption option) {
  WriteOutcome outcome;
  auto c3 = query<gatt::IGattCharacteristic3>(c);
  // Held until the function returns, and result_of waits for the operation first, so the bytes
  // outlive a write that completes in time.
  auto buffer = make<TestBuffer>(std::move(bytes));
  wf::IAsyncOperation<gatt::GattWriteResult*>* op = nullptr;
  EXPECT_EQ(c3->WriteValueWithResultAndOptionAsync(buffer.get(), option, &op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<gatt::GattWriteResult*>>::adopt(op);
  auto result = Ptr<gatt::IGattWriteResult>::adopt(result_of(op));
  EXPECT_EQ(result->get_Status(&outcome.status), S_OK);
  wf::IReference<BYTE>* error = nullptr;
  EXPECT_EQ(result->get_ProtocolError(&error), S_OK);
  // A null reference means there was no protocol error. Otherwise the boxed byte is read and the
  // reference released by hand, since no Ptr has adopted it.
  if (error) {
    BYTE value = 0;
    EXPECT_EQ(error->get_Value(&value), S_OK);
    outcome.protocol_error = value;
    error->Release();
  }
  return outcome;
}

// Turns the values of a characteristic on. The tests register their ValueChanged handler before
// calling this, because the fake may start sending at once and the first values would be lost. The
// result is a plain enum value, so there is nothing to adopt.
gatt::GattCommunicationStatus write_cccd(gatt::IGattCharacteristic* c,
                                         gatt::GattClientCharacteristicConfigurationDescriptorValue value) {
  wf::IAsyncOperation<gatt::GattCommunicationStatus>* op = nullptr;
  EXPECT_EQ(c->WriteClientCharacteristicConfigurationDescriptorAsync(value, &op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<gatt::GattCommunicationStatus>>::adopt(op);
  return result_of(op);
}

using ValueHandler = wf::ITypedEventHandler<gatt::GattCharacteristic*, gatt::GattValueChangedEventArgs*>;
using ValueCallback = Callback<ValueHandler, gatt::IGattCharacteristic*, gatt::IGattValueChangedEventArgs*>;

// The notifications a characteristic raises, as byte strings.
class Notifications {
 public:
  // The characteristic is not referenced, only pointed to, so it must outlive this object. The
  // tests ensure that by declaring the Walk first, which is then destroyed last.
  explicit Notifications(gatt::IGattCharacteristic* c) : c_(c) {
    auto handler = make<ValueCallback>([this](gatt::IGattCharacteristic*, gatt::IGattValueChangedEventArgs* args) {
      wss::IBuffer* buffer = nullptr;
      args->get_CharacteristicValue(&buffer);
      std::vector<BYTE> bytes;
      // The bytes are copied out before the buffer is released, and the lock is taken only for the
      // append.
      EXPECT_EQ(read_buffer(buffer, bytes), S_OK);
      buffer->Release();
      std::lock_guard lock(mutex_);
      values_.push_back(bytes);
      cv_.notify_all();
    });
    EXPECT_EQ(c->add_ValueChanged(handler.get(), &token_), S_OK);
  }
  // The handler holds a bare pointer to this object, so it is unregistered before the members it
  // writes to are destroyed.
  ~Notifications() { c_->remove_ValueChanged(token_); }
  // True once at least count values have come; more may have arrived by then, so a test that needs
  // an exact number checks the size itself.
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return values_.size() >= count; });
  }
  // Returns a copy, so the test can go through it without the lock while the handler keeps
  // appending.
  std::vector<std::vector<BYTE>> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  gatt::IGattCharacteristic* c_;
  EventRegistrationToken token_{};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<BYTE>> values_;
};

// The first four bytes, lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513. The value must have at
// least four bytes. The last byte is made unsigned before its shift, so a high bit does not land
// in the sign of an int.
uint32_t sequence_of(const std::vector<BYTE>& v) { return v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24; }

using ReceivedHandler =
    wf::ITypedEventHandler<wdba::BluetoothLEAdvertisementWatcher*, wdba::BluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler = wf::ITypedEventHandler<wdba::BluetoothLEAdvertisementWatcher*,
                                              wdba::BluetoothLEAdvertisementWatcherStoppedEventArgs*>;

// Plain copies of what an advertisement carried, so a test can inspect them after the event's
// arguments are gone.
struct Seen {
  uint64_t address;
  INT16 rssi;
  std::string name;
  std::vector<std::string> uuids;
  std::vector<UINT16> companies;
};

Seen seen(wdba::IBluetoothLEAdvertisementReceivedEventArgs* args) {
  Seen s{};
  args->get_BluetoothAddress(&s.address);
  args->get_RawSignalStrengthInDBm(&s.rssi);
  wdba::IBluetoothLEAdvertisement* ad = nullptr;
  EXPECT_EQ(args->get_Advertisement(&ad), S_OK);
  HSTRING name = nullptr;
  ad->get_LocalName(&name);
  s.name = text_of(name);
  // The UUID list comes back as a bare IInspectable and has to be queried for its vector
  // interface. The query adds its own reference, so the first one is released right after.
  IInspectable* uuids = nullptr;
  EXPECT_EQ(ad->get_ServiceUuids(&uuids), S_OK);
  auto vector = query<wfc::IVector<GUID>>(uuids);
  uuids->Release();
  UINT32 n = 0;
  vector->get_Size(&n);
  for (UINT32 i = 0; i < n; ++i) {
    GUID g;
    vector->GetAt(i, &g);
    s.uuids.push_back(uuid_text(g));
  }
  wfc::IVector<wdba::BluetoothLEManufacturerData*>* data = nullptr;
  EXPECT_EQ(ad->get_ManufacturerData(&data), S_OK);
  data->get_Size(&n);
  for (UINT32 i = 0; i < n; ++i) {
    wdba::IBluetoothLEManufacturerData* m = nullptr;
    // Each element comes with a reference of its own, released at the end of the pass.
    data->GetAt(i, &m);
    UINT16 company = 0;
    m->get_CompanyId(&company);
    s.companies.push_back(company);
    m->Release();
  }
  data->Release();
  ad->Release();
  return s;
}

// The watcher is created through the plain activation factory, whereas the adapter, device and
// session are reached through their statics interfaces. The queried interface keeps the object
// alive once the first reference is released.
Ptr<wdba::IBluetoothLEAdvertisementWatcher> new_watcher() {
  auto f = factory<IActivationFactory>("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher");
  if (!f) return {};
  IInspectable* instance = nullptr;
  EXPECT_EQ(f->ActivateInstance(&instance), S_OK);
  auto watcher = query<wdba::IBluetoothLEAdvertisementWatcher>(instance);
  instance->Release();
  return watcher;
}

TEST(FakeWinrt, ScanDeliversTheScriptedAdvertisementsUntilStopped) {
  auto watcher = new_watcher();
  ASSERT_TRUE(watcher);
  std::mutex mutex;
  std::vector<Seen> ads;
  Signal two_seen, stopped;
  // Minus one is no BluetoothError value, so a Stopped event that never stored its error cannot
  // pass for Success, which is 0.
  std::atomic<int> stop_error{-1};
  // Both handlers capture this test's locals by reference. Waiting for Stopped before the end
  // keeps the usual path from leaving while events are still due.
  auto on_received = make<Callback<ReceivedHandler, wdba::IBluetoothLEAdvertisementWatcher*,
                                   wdba::IBluetoothLEAdvertisementReceivedEventArgs*>>(
      [&](wdba::IBluetoothLEAdvertisementWatcher*, wdba::IBluetoothLEAdvertisementReceivedEventArgs* args) {
        Seen s = seen(args);
        std::lock_guard lock(mutex);
        ads.push_back(s);
        if (ads.size() == 2) two_seen.set();
      });
  auto on_stopped = make<Callback<StoppedHandler, wdba::IBluetoothLEAdvertisementWatcher*,
                                  wdba::IBluetoothLEAdvertisementWatcherStoppedEventArgs*>>(
      [&](wdba::IBluetoothLEAdvertisementWatcher*, wdba::IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
        wdb::BluetoothError error;
        args->get_Error(&error);
        stop_error = error;
        stopped.set();
      });
  EventRegistrationToken received_token, stopped_token;
  // Both handlers are registered before Start, so neither an early advertisement nor an early stop
  // goes unseen.
  ASSERT_EQ(watcher->add_Received(on_received.get(), &received_token), S_OK);
  ASSERT_EQ(watcher->add_Stopped(on_stopped.get(), &stopped_token), S_OK);
  ASSERT_EQ(watcher->put_ScanningMode(wdba::BluetoothLEScanningMode_Active), S_OK);
  ASSERT_EQ(watcher->Start(), S_OK);
  wdba::BluetoothLEAdvertisementWatcherStatus status;
  watcher->get_Status(&status);
  EXPECT_EQ(status, wdba::BluetoothLEAdvertisementWatcherStatus_Started);
  ASSERT_TRUE(two_seen.wait());
  ASSERT_EQ(watcher->Stop(), S_OK);
  ASSERT_TRUE(stopped.wait());
  EXPECT_EQ(stop_error, wdb::BluetoothError_Success);
  watcher->get_Status(&status);
  EXPECT_EQ(status, wdba::BluetoothLEAdvertisementWatcherStatus_Stopped);

  std::lock_guard lock(mutex);
  // Fatal, because the checks below index both entries. It also shows that nothing beyond the two
  // scripted advertisements was delivered.
  ASSERT_EQ(ads.size(), 2u);
  EXPECT_EQ(ads[0].address, DONGLE);
  EXPECT_EQ(ads[0].rssi, -60);
  EXPECT_EQ(ads[0].name, "OBD Dongle");
  EXPECT_EQ(ads[0].uuids, std::vector<std::string>{FFF0});
  EXPECT_EQ(ads[0].companies, (std::vector<UINT16>{76, 301}));
  EXPECT_EQ(ads[1].address, STREAMER);
  // The script gives this advertisement no rssi, and -127 is what the fake reports in that case.
  // The missing name and UUIDs likewise come back empty, not as errors.
  EXPECT_EQ(ads[1].rssi, -127);
  EXPECT_EQ(ads[1].name, "");
  EXPECT_TRUE(ads[1].uuids.empty());
  EXPECT_TRUE(log_has("watcher start active"));
  EXPECT_TRUE(log_has("watcher stop"));
}

TEST(FakeWinrt, AdapterAndRadioAreThoseOfTheScript) {
  auto statics = factory<wdb::IBluetoothAdapterStatics>("Windows.Devices.Bluetooth.BluetoothAdapter");
  ASSERT_TRUE(statics);
  wf::IAsyncOperation<wdb::BluetoothAdapter*>* op = nullptr;
  ASSERT_EQ(statics->GetDefaultAsync(&op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<wdb::BluetoothAdapter*>>::adopt(op);
  auto adapter = Ptr<wdb::IBluetoothAdapter>::adopt(result_of(op));
  ASSERT_TRUE(adapter);
  // Starts false, so a call that succeeds without writing the value fails the check below.
  boolean le = false;
  EXPECT_EQ(adapter->get_IsLowEnergySupported(&le), S_OK);
  EXPECT_TRUE(le);
  wf::IAsyncOperation<wdr::Radio*>* rop = nullptr;
  ASSERT_EQ(adapter->GetRadioAsync(&rop), S_OK);
  auto keep_rop = Ptr<wf::IAsyncOperation<wdr::Radio*>>::adopt(rop);
  auto radio = Ptr<wdr::IRadio>::adopt(result_of(rop));
  ASSERT_TRUE(radio);
  wdr::RadioState state;
  EXPECT_EQ(radio->get_State(&state), S_OK);
  EXPECT_EQ(state, wdr::RadioState_On);
}

TEST(FakeWinrt, ConnectWalkWriteAndNotifications) {
  auto device = device_at(DONGLE);
  ASSERT_TRUE(device);
  Signal connected;
  using ConnectionHandler = wf::ITypedEventHandler<wdb::BluetoothLEDevice*, IInspectable*>;
  auto on_status = make<Callback<ConnectionHandler, wdb::IBluetoothLEDevice*, IInspectable*>>(
      [&](wdb::IBluetoothLEDevice* sender, IInspectable*) {
        wdb::BluetoothConnectionStatus status;
        sender->get_ConnectionStatus(&status);
        if (status == wdb::BluetoothConnectionStatus_Connected) connected.set();
      });
  EventRegistrationToken token;
  // Registered before the walk, since the test expects the link to come up during it and a change
  // raised earlier would not reach the handler.
  ASSERT_EQ(device->add_ConnectionStatusChanged(on_status.get(), &token), S_OK);

  Walk w = walk(device.get());
  ASSERT_TRUE(w.service);
  EXPECT_TRUE(connected.wait());
  GUID uuid;
  UINT16 handle = 0;
  w.service->get_Uuid(&uuid);
  w.service->get_AttributeHandle(&handle);
  EXPECT_EQ(uuid_text(uuid), FFF0);
  EXPECT_EQ(handle, 16);
  ASSERT_EQ(w.characteristics.size(), 3u);
  gatt::GattCharacteristicProperties properties;
  w.characteristics[FFF2]->get_CharacteristicProperties(&properties);
  // Write (8) plus write without response (4), as gatt_database scripts it for fff2.
  EXPECT_EQ(properties, 12);

  // The session of the device, through its BluetoothDeviceId.
  auto device4 = query<wdb::IBluetoothLEDevice4>(device.get());
  wdb::IBluetoothDeviceId* id = nullptr;
  ASSERT_EQ(device4->get_BluetoothDeviceId(&id), S_OK);
  auto keep_id = Ptr<wdb::IBluetoothDeviceId>::adopt(id);
  auto sessions = factory<gatt::IGattSessionStatics>("Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession");
  wf::IAsyncOperation<gatt::GattSession*>* sop = nullptr;
  ASSERT_EQ(sessions->FromDeviceIdAsync(id, &sop), S_OK);
  auto keep_sop = Ptr<wf::IAsyncOperation<gatt::GattSession*>>::adopt(sop);
  auto session = Ptr<gatt::IGattSession>::adopt(result_of(sop));
  ASSERT_TRUE(session);
  UINT16 pdu = 0;
  EXPECT_EQ(session->get_MaxPduSize(&pdu), S_OK);
  EXPECT_EQ(pdu, 247);
  EXPECT_EQ(session->put_MaintainConnection(true), S_OK);
  EXPECT_TRUE(log_has("session maintain 1"));

  // Writes: the bytes of the caller's buffer reach the log; a refused one
  // carries its protocol error.
  auto ok = write(w.characteristics[FFF2].get(), {0x01, 0x02, 0xff}, gatt::GattWriteOption_WriteWithResponse);
  EXPECT_EQ(ok.status, gatt::GattCommunicationStatus_Success);
  EXPECT_FALSE(ok.protocol_error);
  EXPECT_TRUE(log_has(std::string("write ") + FFF2 + " with_response 0102ff"));
  write(w.characteristics[FFF2].get(), {0x0a}, gatt::GattWriteOption_WriteWithoutResponse);
  EXPECT_TRUE(log_has(std::string("write ") + FFF2 + " without_response 0a"));
  auto refused = write(w.characteristics[FFF3].get(), {0x00}, gatt::GattWriteOption_WriteWithResponse);
  EXPECT_EQ(refused.status, gatt::GattCommunicationStatus_ProtocolError);
  // The script only says protocol_error and gives no code; 3 is the one the fake supplies.
  EXPECT_EQ(refused.protocol_error, std::optional<BYTE>(3));

  // Notifications: all of them, in order, as scripted.
  Notifications values(w.characteristics[FFF1].get());
  EXPECT_EQ(
      write_cccd(w.characteristics[FFF1].get(), gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify),
      gatt::GattCommunicationStatus_Success);
  ASSERT_TRUE(values.wait_for(50));
  auto got = values.values();
  // wait_for is content with 50 or more, so the exact count is checked here.
  ASSERT_EQ(got.size(), 50u);
  // Each value carries its index in its first four bytes, so a lost, repeated or reordered one
  // shows up as a mismatch. Index 19 is the last byte of the scripted 20 and shows that the value
  // was filled to its end.
  for (uint32_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 20u);
    EXPECT_EQ(sequence_of(got[i]), i);
    EXPECT_EQ(got[i][19], 0xAB);
  }
  EXPECT_TRUE(log_has(std::string("cccd ") + FFF1 + " notify"));

  auto closable = query<wf::IClosable>(device.get());
  EXPECT_EQ(closable->Close(), S_OK);
  EXPECT_TRUE(log_has("close device AA:BB:CC:DD:EE:01"));
  // After Close a write still starts and completes; it is the status inside the result that says
  // Unreachable. That is why the same helper, which expects every call to succeed, can be used.
  auto after = write(w.characteristics[FFF2].get(), {0x01}, gatt::GattWriteOption_WriteWithResponse);
  EXPECT_EQ(after.status, gatt::GattCommunicationStatus_Unreachable);
}

TEST(FakeWinrt, NoNotificationAfterCloseReturns) {
  auto device = device_at(STREAMER);
  ASSERT_TRUE(device);
  Walk w = walk(device.get());
  ASSERT_TRUE(w.characteristics[FFF1]);
  Notifications values(w.characteristics[FFF1].get());
  ASSERT_EQ(
      write_cccd(w.characteristics[FFF1].get(), gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify),
      gatt::GattCommunicationStatus_Success);
  // Five values show that the stream is running when the device is closed, so the silence
  // afterwards means something.
  ASSERT_TRUE(values.wait_for(5));
  ASSERT_EQ(query<wf::IClosable>(device.get())->Close(), S_OK);
  // Read as soon as Close returns: by then the fake must have finished its last delivery. A value
  // still on its way would raise the count during the sleep below.
  const size_t at_close = values.values().size();
  // At one value per millisecond, a stream that was still running would add many values in this
  // time.
  Sleep(100);
  EXPECT_EQ(values.values().size(), at_close);
  EXPECT_LT(at_close, 1000000u);
  // The fake logs how many values it sent. Equality with the handler's count shows that none was
  // dropped or delivered late.
  EXPECT_TRUE(log_has("notify end " + std::string(FFF1) + " " + std::to_string(at_close)));
}

TEST(FakeWinrt, LinkLossStopsNotificationsAndSaysSo) {
  auto device = device_at(FLAKY);
  ASSERT_TRUE(device);
  Walk w = walk(device.get());
  ASSERT_TRUE(w.characteristics[FFF1]);
  Signal lost;
  using ConnectionHandler = wf::ITypedEventHandler<wdb::BluetoothLEDevice*, IInspectable*>;
  auto on_status = make<Callback<ConnectionHandler, wdb::IBluetoothLEDevice*, IInspectable*>>(
      [&](wdb::IBluetoothLEDevice* sender, IInspectable*) {
        wdb::BluetoothConnectionStatus status;
        sender->get_ConnectionStatus(&status);
        if (status == wdb::BluetoothConnectionStatus_Disconnected) lost.set();
      });
  EventRegistrationToken token;
  ASSERT_EQ(device->add_ConnectionStatusChanged(on_status.get(), &token), S_OK);
  Notifications values(w.characteristics[FFF1].get());
  // The other tests subscribe with Notify; this one uses Indicate, which must start the same
  // scripted stream.
  ASSERT_EQ(
      write_cccd(w.characteristics[FFF1].get(), gatt::GattClientCharacteristicConfigurationDescriptorValue_Indicate),
      gatt::GattCommunicationStatus_Success);
  ASSERT_TRUE(lost.wait());
  // Read with no further waiting, so all ten values must have been delivered before the
  // Disconnected event was raised. The other 90 scripted ones must not come.
  EXPECT_EQ(values.values().size(), 10u);
  auto after = write(w.characteristics[FFF2].get(), {0x01}, gatt::GattWriteOption_WriteWithResponse);
  EXPECT_EQ(after.status, gatt::GattCommunicationStatus_Unreachable);
  EXPECT_TRUE(log_has("link lost AA:BB:CC:DD:EE:03"));
}

TEST(FakeWinrt, AServicesWalkThatNeverEndsCanBeCancelled) {
  auto device = device_at(SILENT);
  ASSERT_TRUE(device);
  auto device3 = query<wdb::IBluetoothLEDevice3>(device.get());
  wf::IAsyncOperation<gatt::GattDeviceServicesResult*>* op = nullptr;
  ASSERT_EQ(device3->GetGattServicesWithCacheModeAsync(wdb::BluetoothCacheMode_Uncached, &op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<gatt::GattDeviceServicesResult*>>::adopt(op);
  auto info = query<IAsyncInfo>(op);
  AsyncStatus status;
  ASSERT_EQ(info->get_Status(&status), S_OK);
  EXPECT_EQ(status, Started);
  ASSERT_EQ(info->Cancel(), S_OK);
  // The Completed handler is set only after Cancel, so this also checks that an operation which
  // may already have ended still calls it. A cancelled operation has no result to hand out, hence
  // the illegal call below.
  EXPECT_EQ(await(op), Canceled);
  gatt::IGattDeviceServicesResult* result = nullptr;
  EXPECT_EQ(op->GetResults(&result), E_ILLEGAL_METHOD_CALL);
  EXPECT_TRUE(log_has("cancel services AA:BB:CC:DD:EE:04"));
}

// device_at still expects the operation to complete, so this tells a null device apart from a
// failed call.
TEST(FakeWinrt, UnknownAddressGivesNoDevice) { EXPECT_FALSE(device_at(0x010203040506)); }

using PairingHandler =
    wf::ITypedEventHandler<wde::DeviceInformationCustomPairing*, wde::DevicePairingRequestedEventArgs*>;

// Pairs with a handler that accepts or not; the result's status.
wde::DevicePairingResultStatus pair(uint64_t address, bool accept, bool* was_paired = nullptr) {
  auto device = device_at(address);
  auto device2 = query<wdb::IBluetoothLEDevice2>(device.get());
  wde::IDeviceInformation* information = nullptr;
  EXPECT_EQ(device2->get_DeviceInformation(&information), S_OK);
  auto info2 = query<wde::IDeviceInformation2>(information);
  information->Release();
  wde::IDeviceInformationPairing* pairing = nullptr;
  EXPECT_EQ(info2->get_Pairing(&pairing), S_OK);
  auto keep_pairing = Ptr<wde::IDeviceInformationPairing>::adopt(pairing);
  boolean paired = true;
  pairing->get_IsPaired(&paired);
  if (was_paired) *was_paired = paired;
  wde::IDeviceInformationCustomPairing* custom = nullptr;
  EXPECT_EQ(query<wde::IDeviceInformationPairing2>(pairing)->get_Custom(&custom), S_OK);
  auto keep_custom = Ptr<wde::IDeviceInformationCustomPairing>::adopt(custom);
  auto handler =
      make<Callback<PairingHandler, wde::IDeviceInformationCustomPairing*, wde::IDevicePairingRequestedEventArgs*>>(
          [accept](wde::IDeviceInformationCustomPairing*, wde::IDevicePairingRequestedEventArgs* args) {
            wde::DevicePairingKinds kind;
            args->get_PairingKind(&kind);
            EXPECT_EQ(kind, wde::DevicePairingKinds_ConfirmOnly);
            // Rejecting takes no call of its own: a handler that returns without Accept is what
            // the fake reports as RejectedByHandler.
            if (accept) args->Accept();
          });
  EventRegistrationToken token;
  EXPECT_EQ(custom->add_PairingRequested(handler.get(), &token), S_OK);
  wf::IAsyncOperation<wde::DevicePairingResult*>* op = nullptr;
  EXPECT_EQ(custom->PairAsync(wde::DevicePairingKinds_ConfirmOnly, &op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<wde::DevicePairingResult*>>::adopt(op);
  auto result = Ptr<wde::IDevicePairingResult>::adopt(result_of(op));
  wde::DevicePairingResultStatus status = wde::DevicePairingResultStatus_Failed;
  result->get_Status(&status);
  custom->remove_PairingRequested(token);
  return status;
}

TEST(FakeWinrt, PairingFollowsTheHandlerAndTheScript) {
  // Starts true so that the first check shows the value was really written. That call leaves it
  // false, which does the same for the last check.
  bool was_paired = true;
  EXPECT_EQ(pair(STUBBORN, true, &was_paired), wde::DevicePairingResultStatus_AuthenticationFailure);
  EXPECT_FALSE(was_paired);
  // The order of the three dongle calls matters, because the fake remembers pairing by device. The
  // rejection must leave it unpaired, the next call pairs it, and the last one finds it paired
  // already.
  EXPECT_EQ(pair(DONGLE, false), wde::DevicePairingResultStatus_RejectedByHandler);
  EXPECT_EQ(pair(DONGLE, true), wde::DevicePairingResultStatus_Paired);
  EXPECT_TRUE(log_has("pair confirm_only accepted"));
  EXPECT_EQ(pair(DONGLE, true, &was_paired), wde::DevicePairingResultStatus_AlreadyPaired);
  EXPECT_TRUE(was_paired);
}

TEST(RadioOff, TheWatcherAbortsAtOnceWithNoAdvertisement) {
  if (variant != Variant::radio_off) GTEST_SKIP() << "run with --radio-off";
  auto watcher = new_watcher();
  ASSERT_TRUE(watcher);
  std::atomic<int> received{0};
  std::atomic<int> stop_error{-1};
  Signal stopped;
  auto on_received = make<Callback<ReceivedHandler, wdba::IBluetoothLEAdvertisementWatcher*,
                                   wdba::IBluetoothLEAdvertisementReceivedEventArgs*>>(
      [&](wdba::IBluetoothLEAdvertisementWatcher*, wdba::IBluetoothLEAdvertisementReceivedEventArgs*) { ++received; });
  auto on_stopped = make<Callback<StoppedHandler, wdba::IBluetoothLEAdvertisementWatcher*,
                                  wdba::IBluetoothLEAdvertisementWatcherStoppedEventArgs*>>(
      [&](wdba::IBluetoothLEAdvertisementWatcher*, wdba::IBluetoothLEAdvertisementWatcherStoppedEventArgs* args) {
        wdb::BluetoothError error;
        args->get_Error(&error);
        stop_error = error;
        stopped.set();
      });
  EventRegistrationToken t1, t2;
  watcher->add_Received(on_received.get(), &t1);
  watcher->add_Stopped(on_stopped.get(), &t2);
  // Start itself succeeds with the radio off; the failure arrives through the Stopped event and
  // its error.
  ASSERT_EQ(watcher->Start(), S_OK);
  ASSERT_TRUE(stopped.wait());
  EXPECT_EQ(stop_error, wdb::BluetoothError_RadioNotAvailable);
  Sleep(50);  // the scripted advertisement would have come by now
  EXPECT_EQ(received, 0);
}

TEST(RadioDenied, GetRadioFailsWithAccessDenied) {
  if (variant != Variant::radio_denied) GTEST_SKIP() << "run with --radio-denied";
  auto statics = factory<wdb::IBluetoothAdapterStatics>("Windows.Devices.Bluetooth.BluetoothAdapter");
  ASSERT_TRUE(statics);
  wf::IAsyncOperation<wdb::BluetoothAdapter*>* op = nullptr;
  ASSERT_EQ(statics->GetDefaultAsync(&op), S_OK);
  auto keep = Ptr<wf::IAsyncOperation<wdb::BluetoothAdapter*>>::adopt(op);
  auto adapter = Ptr<wdb::IBluetoothAdapter>::adopt(result_of(op));
  ASSERT_TRUE(adapter);
  wf::IAsyncOperation<wdr::Radio*>* rop = nullptr;
  ASSERT_EQ(adapter->GetRadioAsync(&rop), S_OK);
  auto keep_rop = Ptr<wf::IAsyncOperation<wdr::Radio*>>::adopt(rop);
  // Uses await and not result_of, which would expect Completed. GetRadioAsync returns S_OK even
  // here, and the denial shows in three places: the Error status, the return value of GetResults
  // and the ErrorCode of IAsyncInfo.
  EXPECT_EQ(await(rop), Error);
  wdr::IRadio* radio = nullptr;
  EXPECT_EQ(rop->GetResults(&radio), E_ACCESSDENIED);
  HRESULT code = S_OK;
  query<IAsyncInfo>(rop)->get_ErrorCode(&code);
  EXPECT_EQ(code, E_ACCESSDENIED);
}

}  // namespace

// The support the fake's header declares, for the test's own use.
HRESULT read_buffer(wss::IBuffer* buffer, std::vector<BYTE>& bytes) {
  UINT32 length = 0;
  if (HRESULT hr = buffer->get_Length(&length); FAILED(hr)) return hr;
  IBufferByteAccess* access = nullptr;
  // The bytes are reachable only through this second interface. When the length or the query
  // fails, the function returns that error and leaves the caller's vector as it was.
  if (HRESULT hr = buffer->QueryInterface(__uuidof(IBufferByteAccess), reinterpret_cast<void**>(&access)); FAILED(hr))
    return hr;
  BYTE* data = nullptr;
  HRESULT hr = access->Buffer(&data);
  // Replaces the previous contents, and copies while the interface is still held, since the
  // pointer belongs to the buffer.
  if (SUCCEEDED(hr)) bytes.assign(data, data + length);
  access->Release();
  return hr;
}

}  // namespace fake_winrt

int main(int argc, char** argv) {
  using namespace fake_winrt;
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags from argv. Other arguments are ignored, and
  // if both radio flags are given the later one wins.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--radio-off") variant = Variant::radio_off;
    if (std::string(argv[i]) == "--radio-denied") variant = Variant::radio_denied;
  }
  // The script and the log, in the prefix's temporary folder, named before
  // the first activation.
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // The path from GetTempPathA already ends in a backslash. The process id keeps runs that share
  // the folder from overwriting each other's files.
  const std::string base = std::string(temp) + "brisolt_fake_winrt_" + std::to_string(GetCurrentProcessId());
  const std::string script_path = base + ".json";
  log_path = base + ".log";
  // The temporary stream is destroyed at the end of this statement, which closes the file, so the
  // script is complete before the fake can read it.
  std::ofstream(script_path) << script_text();
  // Process ids are reused, and lines left in an old log of the same name could satisfy log_has.
  std::remove(log_path.c_str());
  SetEnvironmentVariableA("BRISOLT_FAKE_WINRT_SCRIPT", script_path.c_str());
  SetEnvironmentVariableA("BRISOLT_FAKE_WINRT_LOG", log_path.c_str());
  // In the multithreaded apartment, calls from the fake's threads reach the handlers without a
  // message loop. The tests block in their waits and pump no messages.
  RoInitialize(RO_INIT_MULTITHREADED);
  const int result = RUN_ALL_TESTS();
  // Printed before the files are removed, as the log is lost after that.
  if (result != 0) std::fprintf(stderr, "fake log (%s):\n%s\n", log_path.c_str(), read_log().c_str());
  std::remove(script_path.c_str());
  std::remove(log_path.c_str());
  // Quick exit: operations of the fake may still have threads.
  std::fflush(nullptr);
  // Ends the process without running static destructors or flushing streams, which is why the
  // flush comes first. The exit code carries the test result to the caller.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
