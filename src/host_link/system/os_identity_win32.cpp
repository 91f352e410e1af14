#include <windows.h>

#include "host_link/system/os_identity.hpp"

namespace brisolt::host_link {

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

// The version as the kernel reports it: GetVersionEx answers what the
// program's manifest claims to support, RtlGetVersion what is running.
OsIdentity os_identity() {
  OsIdentity id{"windows", ""};
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll == nullptr
          ? nullptr
          : reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version != nullptr && get_version(&info) == 0) {
    id.release = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                 std::to_string(info.dwBuildNumber);
  }
  return id;
}

}  // namespace brisolt::host_link
