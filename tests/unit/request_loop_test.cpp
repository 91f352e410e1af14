// The request loop against an input that hands it several lines at once:
// once the bridge is asked to end, a line already read is not begun.

#include "host_link/request_loop.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "emulation.hpp"
#include "host_link/process/termination.hpp"
#include "host_link/protocol/action_table.hpp"
#include "host_link/transport/host_stdio.hpp"

namespace brisolt::host_link {
namespace {

// Hands over all of its text in the first read, then the end.
class TextInput final : public HostInput {
 public:
  explicit TextInput(std::string text) : text_(std::move(text)) {}
  size_t read(char* buffer, size_t size) override {
    const size_t n = std::min(size, text_.size() - taken_);
    std::memcpy(buffer, text_.data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t taken_ = 0;
};

class KeptOutput final : public HostOutput {
 public:
  void write_line(std::string_view lines) override {
    give_up_if_shutting_down();
    text.append(lines);
  }
  bool write_line(std::string_view lines, const StopSignal&) override {
    text.append(lines);
    return true;
  }
  void stop(StopSignal& stop) override { stop.raise(); }
  bool finish() noexcept override { return true; }

  std::string text;
};

TEST(RequestLoop, AnswersEveryLineOfOneReadInOrderAndEndsWithZero) {
  ActionTable table;
  table.set("status", [](const Request&) { return Reply{{"n", 1}}; });
  TextInput input("{\"id\":1,\"action\":\"status\"}\n{\"id\":2}\n{\"id\":3,\"action\":\"status\"}");
  KeptOutput out;
  EXPECT_EQ(serve_requests(input, out, table), 0);
  EXPECT_EQ(out.text,
            "{\"id\":1,\"ok\":true,\"result\":{\"n\":1}}\n"
            "{\"id\":2,\"ok\":false,\"error\":{\"code\":\"NATIVE_IO_ERROR\",\"message\":\"Native I/O action is not "
            "allowlisted.\"}}\n"
            "{\"id\":3,\"ok\":true,\"result\":{\"n\":1}}\n");
}

TEST(RequestLoop, ALineReadAheadIsNotBegunOnceTheBridgeIsAskedToEnd) {
  BRISOLT_THREADSAFE_DEATH_TEST();
  // The request to end is process-wide and stays raised: in a child of its own.
  EXPECT_EXIT(
      {
        ActionTable table;
        // The first request ends while the bridge is asked to end, as a
        // signal that comes just after its last wait would.
        table.set("status", [](const Request&) {
          request_shutdown();
          return Reply::object();
        });
        table.set("write_serial", [](const Request&) -> Reply { ::_exit(3); });
        TextInput input(
            "{\"id\":1,\"action\":\"status\"}\n"
            "{\"id\":2,\"action\":\"write_serial\",\"data\":\"AA==\"}\n");
        KeptOutput out;
        const int status = serve_requests(input, out, table);
        if (!out.text.empty()) ::_exit(4);  // nothing is answered once the bridge is asked to end
        ::_exit(status == 1 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brisolt::host_link
