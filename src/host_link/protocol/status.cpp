/*
 * Builds the status reply: platform and version fields first, then what each channel adds to the
 * same object. Keys keep insertion order, so the order of the channels decides the order of their
 * output.
 */
#include "host_link/protocol/status.hpp"

#ifndef BRISOLT_VERSION
// Has to be a string literal, because runtime_version joins it to its neighbours at compile time.
#define BRISOLT_VERSION "0.0.0"
#endif

namespace brisolt::host_link {

std::string runtime_version() {
#if defined(__clang__)
  return "brisolt_native_io " BRISOLT_VERSION " (clang " __clang_version__ ")";
#elif defined(__GNUC__)
  return "brisolt_native_io " BRISOLT_VERSION " (g++ " __VERSION__ ")";
#else
  return "brisolt_native_io " BRISOLT_VERSION;
#endif
}

Reply support_block(const std::optional<std::string>& import_error) {
  Reply object = Reply::object();
  object["available"] = !import_error.has_value();
  object["error"] = import_error ? Reply(*import_error) : Reply(nullptr);
  return object;
}

Reply status_report(const OsIdentity& os, std::span<const Channel* const> channels) {
  Reply result = Reply::object();
  result["platform"] = os.name;
  result["platformRelease"] = os.release;
  result["runtimeVersion"] = runtime_version();
  for (const Channel* channel : channels) channel->report_status(result, os);
  return result;
}

}  // namespace brisolt::host_link
