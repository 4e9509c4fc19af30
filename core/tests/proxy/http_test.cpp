// Plain HTTP through a phone's port as curl uses it, against origins that keep their connections
// open: a.example on 127.0.0.2 and b.example on 127.0.0.3, one port for both, names resolved by
// the test.
#include "http_origin.hpp"
#include "loopback_dial.hpp"
#include "proxy/listener.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>

namespace lanternquill::proxy {
namespace {

using namespace std::chrono_literals;

// send() fulfils bound_ when it gets a ListenerFailed event that carries no error, which is what
// SetUp waits for. upstream_provider ignores the name and returns a provider that yields one fixed
// Upstream naming lo.
class Host final : public ListenerHost {
 public:
  void send(Event event) override {
    if (!std::get<Event::ListenerFailed>(event.value).error) {
      bound_.set_value();
    }
  }
  UpstreamProvider upstream_provider(const std::string&) override {
    return [] { return Upstream{"Phone", std::string("lo"), std::nullopt, "advice"}; };
  }
  std::promise<void> bound_;
};

// Resolver handed to loopback_dial: a.example and b.example map to the two origin addresses and
// any other name is an error. The number and optional address arguments are ignored.
boost::asio::awaitable<Result<std::vector<Ipv4Address>>> test_names(std::string host, std::uint32_t,
                                                                    std::optional<Ipv4Address>) {
  if (host == "a.example") {
    co_return std::vector<Ipv4Address>{Ipv4Address{{127, 0, 0, 2}}};
  }
  if (host == "b.example") {
    co_return std::vector<Ipv4Address>{Ipv4Address{{127, 0, 0, 3}}};
  }
  co_return Error::text("no such name: " + host);
}

// What a command wrote on its standard output and error, and whether it succeeded.
struct Command {
  std::string output;
  bool succeeded = false;
};

// stderr is merged into the captured output through 2>&1, and succeeded is true only when pclose
// returns 0. A failed popen leaves the output empty and succeeded false.
Command run(const std::string& command) {
  Command result;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char chunk[4096];
  // Reads until fread returns 0, which happens at the end of the output or on an error.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    result.output.append(chunk, n);
  }
  result.succeeded = ::pclose(pipe) == 0;
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Members are built in declaration order: the runtime, a free port for the proxy, then origin a on
// any port and b on a's port, so one URL port serves both names. task_ is declared last, so it is
// destroyed first, before the origins and the runtime. SetUp skips the test when curl is missing,
// then starts the proxy and waits up to 10 seconds for it to bind.
class CurlThroughTheProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run("curl --version").succeeded) {
      GTEST_SKIP() << "curl is not installed";
    }
    auto host = std::make_shared<Host>();
    auto bound = host->bound_.get_future();
    ListenOptions options;
    options.serve.dial = testing::loopback_dial(test_names);
    task_ = runtime::spawn(runtime_.executor(), proxy::listen(host, "phone", port_, std::move(options)));
    ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
  }

  // curl through the proxy, without any configuration of the user's.
  Command curl(const std::string& arguments) {
    // -q, given first, skips curl's configuration file, --fail turns an HTTP error status into a
    // failed command, and --max-time stops each run after 30 seconds.
    return run("curl -q -sS --fail --max-time 30 -x http://127.0.0.1:" + std::to_string(port_) + " " + arguments);
  }

  std::string url(const std::string& name, const std::string& path) const {
    return "http://" + name + ":" + std::to_string(a_.port()) + path;
  }

  runtime::Runtime runtime_{4};
  std::uint16_t port_ = testing::free_port();
  testing::HttpOrigin a_{"a", "127.0.0.2"};
  // Same port number as a_, but on another loopback address, so only the resolved name decides
  // which origin answers.
  testing::HttpOrigin b_{"b", "127.0.0.3", a_.port()};
  testing::TempDir dir_;
  runtime::AbortOnDrop task_;
};

// One curl run fetches three URLs. a records two heads and b records one, and b's head shows the
// request line in origin form, Host naming the URL's authority, Connection: close added and
// Proxy-Connection removed.
TEST_F(CurlThroughTheProxy, EachUrlIsAnsweredByItsOwnHost) {
  const auto got = curl(url("a.example", "/1") + " " + url("b.example", "/2") + " " + url("a.example", "/3"));
  ASSERT_TRUE(got.succeeded) << got.output;
  EXPECT_EQ(got.output, "a GET /1\nb GET /2\na GET /3\n");
  const auto a = a_.heads();
  const auto b = b_.heads();
  ASSERT_EQ(a.size(), 2U);
  ASSERT_EQ(b.size(), 1U);
  const std::string authority = "b.example:" + std::to_string(a_.port());
  EXPECT_EQ(b[0].substr(0, b[0].find("\r\n")), "GET /2 HTTP/1.1");
  EXPECT_NE(b[0].find("\r\nHost: " + authority + "\r\n"), std::string::npos) << b[0];
  EXPECT_NE(b[0].find("\r\nConnection: close\r\n"), std::string::npos) << b[0];
  EXPECT_EQ(b[0].find("Proxy-Connection"), std::string::npos) << b[0];
}

// Downloads are compared in full with the origin's generated bodies, one sent in chunks and one
// sent by its Content-Length.
TEST_F(CurlThroughTheProxy, BodiesArriveByteForByte) {
  const auto chunked_file = dir_.path() / "chunked";
  const auto big_file = dir_.path() / "big";
  auto got = curl(url("a.example", "/chunked") + " -o " + chunked_file.string() + " " + url("b.example", "/big") + " -o " +
                  big_file.string());
  ASSERT_TRUE(got.succeeded) << got.output;
  EXPECT_TRUE(read_file(chunked_file) == testing::chunked_body());
  EXPECT_TRUE(read_file(big_file) == testing::big_body());

  // Uploads, chunked and by length (the latter waiting for "100 Continue"), come back whole.
  const auto upload = dir_.path() / "upload";
  const std::string sent = testing::pattern(300000, 13);
  std::ofstream(upload, std::ios::binary) << sent;
  const auto echoed = dir_.path() / "echoed";
  got = curl("-H 'Transfer-Encoding: chunked' --data-binary @" + upload.string() + " -o " + echoed.string() + " " +
             url("a.example", "/echo"));
  ASSERT_TRUE(got.succeeded) << got.output;
  EXPECT_TRUE(read_file(echoed) == sent);
  got = curl("-H 'Expect: 100-continue' --data-binary @" + upload.string() + " -o " + echoed.string() + " " +
             url("b.example", "/echo"));
  ASSERT_TRUE(got.succeeded) << got.output;
  EXPECT_TRUE(read_file(echoed) == sent);
}

// -I sends HEAD. Each answer keeps Content-Length: 10, which is the length of the origin's default
// reply (for example "a HEAD /x\n" is 10 bytes), but carries no body. Connection: close takes the
// place of keep-alive and Keep-Alive.
TEST_F(CurlThroughTheProxy, AResponseToHeadHasNoBody) {
  const auto got = curl("-I " + url("a.example", "/x") + " " + url("b.example", "/y"));
  ASSERT_TRUE(got.succeeded) << got.output;
  EXPECT_EQ(got.output,
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(b_.heads().size(), 1U);
}

}  // namespace
}  // namespace lanternquill::proxy
