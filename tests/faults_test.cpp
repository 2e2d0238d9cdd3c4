// The serve wiring's request-fault wrapper: a request that throws is recorded as a report.
#include <stdexcept>

#include <gtest/gtest.h>

#include "cmd/tolvo/faults.hpp"
#include "internal/diag/diag.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::cli {
namespace {

namespace fs = std::filesystem;

struct NullWriter : net::ResponseWriter {
  net::Headers hdr;
  net::Headers& header() override { return hdr; }
  void write_header(int) override {}
  bool write(std::string_view) override { return true; }
  bool flush() override { return true; }
  int status() const override { return 0; }
  bool wrote_header() const override { return false; }
  size_t bytes_written() const override { return 0; }
};

TEST(GuardedHandler, RequestFaultIsRecordedAndThrownOn) {
  testing::TempDir d("faults-test");
  auto rec = diag::start(d.path(), "0.21.0");
  ASSERT_TRUE(rec);
  net::Handler h = guarded_handler([](net::ResponseWriter&, net::Request&) { throw std::logic_error("bad state 3"); });
  NullWriter w;
  net::Request req;
  EXPECT_THROW(h(w, req), std::logic_error);
  EXPECT_EQ((*rec)->queue()->len(), 1u);
  for (auto& e : fs::directory_iterator(d.path() / "diagnostics")) {
    auto name = e.path().filename().string();
    if (!name.ends_with(".json") || name == "consent.json") continue;
    auto body = files::read(e.path());
    ASSERT_TRUE(body);
    auto r = diag::parse_report(*body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exception->name, "bad state #");
    // The frames start where the request's handler threw, not in the wrapper.
    ASSERT_FALSE(r->frames.empty());
    EXPECT_TRUE(r->frames[0].file.starts_with("faults_test.cpp:")) << r->frames[0].file;
  }
  (*rec)->close();
}

}  // namespace
}  // namespace tolvo::cli
