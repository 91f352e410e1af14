/*
 * Builds the reply that tells the host what the bridge can do on this system. BLE and serial
 * availability follow from the errors kept at start-up, the three CAN entries from the given OS
 * name and the build. Nothing is probed here, so no device has to be present.
 */
#include "host_link/status.hpp"

#include "host_link/constants.hpp"

#ifndef BRISOLT_VERSION
#define BRISOLT_VERSION "0.0.0"
#endif

namespace brisolt::host_link {

// Clang also defines __GNUC__, so it must be tested first, or a clang build would name itself g++.
std::string runtime_version() {
#if defined(__clang__)
  return "brisolt_native_io " BRISOLT_VERSION " (clang " __clang_version__ ")";
#elif defined(__GNUC__)
  return "brisolt_native_io " BRISOLT_VERSION " (g++ " __VERSION__ ")";
#else
  return "brisolt_native_io " BRISOLT_VERSION;
#endif
}

namespace {

Reply support_object(const std::optional<std::string>& import_error) {
  Reply object = Reply::object();
  object["available"] = !import_error.has_value();
  // Null goes with available true, so the host finds both keys in either case.
  object["error"] = import_error ? Reply(*import_error) : Reply(nullptr);
  return object;
}

}  // namespace

Reply status_report(const StartupState& startup, const OsIdentity& os) {
  Reply result = Reply::object();
  result["platform"] = os.name;
  result["platformRelease"] = os.release;
  result["runtimeVersion"] = runtime_version();
  result["ble"] = support_object(startup.ble_import_error);
  result["serial"] = support_object(startup.serial_import_error);

  Reply socketcan = Reply::object();
  // The name has to be in lower case already: "Linux" would compare unequal and turn all three CAN
  // entries off.
  socketcan["available"] = can_supported_on(os.name);
  socketcan["mode"] = "passive_read_only";
  result["socketcan"] = std::move(socketcan);

  Reply isotp = Reply::object();
  isotp["available"] = isotp_supported_on(os.name);
  isotp["mode"] = "exact-address-read-only";
  isotp["canFdLinkLayerConfiguration"] = true;
  isotp["canFdDataLengths"] = CANFD_DATA_LENGTHS;
  result["isotp"] = std::move(isotp);

  Reply j1939 = Reply::object();
  j1939["available"] = j1939_supported_on(os.name);
  j1939["mode"] = "allowlisted-request-only";
  j1939["allowedPgns"] = J1939_READ_PGNS;
  result["j1939"] = std::move(j1939);
  return result;
}

}  // namespace brisolt::host_link
