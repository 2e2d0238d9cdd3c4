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
  // The wrapper is crash machinery: its frames are no part of the report.
  for (auto& e : fs::directory_iterator(d.path() / "diagnostics")) {
    auto name = e.path().filename().string();
    if (!name.ends_with(".json") || name == "consent.json") continue;
    auto body = files::read(e.path());
    ASSERT_TRUE(body);
    auto r = diag::parse_report(*body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exception->name, "bad state #");
    for (auto& f : r->frames) EXPECT_FALSE(f.name.starts_with("tolvo::cli::guarded_handler")) << f.name;
  }
  (*rec)->close();
}

}  // namespace
}  // namespace tolvo::cli
