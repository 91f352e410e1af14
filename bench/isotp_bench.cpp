// The bridge's own work for one ISO-TP exchange, without the kernel's
// transport: the request line parsed, the request checked and sent, the
// answer received, encoded in Base64 and written into its response line.
// The sockets are the fake's local socket pairs, so the system calls of an
// exchange are counted in as well.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include "can/isotp_session.hpp"
#include "fake_can_sockets.hpp"
#include "host_link/protocol/json_line.hpp"

namespace {

using namespace brisolt;

void BM_IsotpExchange(benchmark::State& state) {
  can::testing::FakeCanSockets sockets;
  can::IsotpSession session(sockets, [] { return true; });
  session.connect_isotp(host_link::Request{{"interface", "vcan0"}, {"rxId", 0x7E8}, {"txId", 0x7E0}});
  const std::vector<uint8_t> answer(static_cast<size_t>(state.range(0)), 0x62);
  const std::string line = R"({"id":1,"action":"request_isotp","data":"IvGQ"})";
  char sent[64];
  for (auto _ : state) {
    sockets.deliver(answer.data(), answer.size());
    const auto request = host_link::Request::parse(line);
    host_link::Reply response = host_link::Reply::object();
    response["id"] = request["id"];
    response["ok"] = true;
    response["result"] = session.request_isotp(request);
    std::string out = host_link::encode_line(response);
    benchmark::DoNotOptimize(out);
    ::recv(sockets.bus(), sent, sizeof sent, MSG_DONTWAIT);
  }
  state.SetLabel(std::to_string(state.range(0)) + "-byte answer");
}
BENCHMARK(BM_IsotpExchange)->Arg(7)->Arg(4095);

}  // namespace
