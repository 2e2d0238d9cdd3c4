#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/diag/internal.hpp"
#include "lib/crypto/crypto.hpp"

using namespace tolvo;
using namespace tolvo::diag;

namespace {

const Info kInfo{"0.21.0", "Debian GNU/Linux 12", "x86_64"};

TEST(Frames, SkipsRuntimeGuardAndPanic) {
  const char* stack =
      "goroutine 1 [running]:\n"
      "runtime/debug.Stack()\n"
      "\t/usr/local/go/src/runtime/debug/stack.go:24 +0x5e\n"
      "tolvo.mobile/internal/diag.Guard()\n"
      "\t/src/internal/diag/recorder.go:120 +0x45\n"
      "panic({0x1234, 0x5678})\n"
      "\t/usr/local/go/src/runtime/panic.go:770 +0x132\n"
      "main.work(...)\n"
      "\t/src/cmd/tolvo/serve.go:42 +0x1d\n";
  auto frames = detail::stack_frames(stack);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].name, "main.work");
  EXPECT_EQ(frames[0].file, "serve.go:42");
}

TEST(Frames, CppSectionsAreNamedAndDemangled) {
  const char* stack =
      "thread 4242 [running]:\n"
      "_ZN5tolvo4diag6detail11write_stackERNS1_3OutE(...)\n"
      "\t/work/internal/diag/crashwriter.cpp:150\n"
      "_ZN5tolvo3cli5serveERKNS0_11ServeConfigE(...)\n"
      "\t/work/cmd/tolvo/serve.cpp:88\n"
      "main(...)\n"
      "\t/work/cmd/tolvo/main.cpp:12\n"
      "abort_upload(...)\n"
      "abort(...)\n"
      "__libc_start_call_main(...)\n"
      "\t../sysdeps/nptl/libc_start_call_main.h:58\n"
      "\n"
      "thread 1 [running]:\n"
      "other(...)\n";
  auto frames = detail::stack_frames(stack);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].name, "tolvo::cli::serve");
  EXPECT_EQ(frames[0].file, "serve.cpp:88");
  EXPECT_EQ(frames[1].name, "main");
  EXPECT_EQ(frames[2].name, "abort_upload");  // the C library's abort goes, a program's function stays
}

TEST(Frames, OnlyFirstSectionLimitAndMissingPositions) {
  std::string stack = "goroutine 7 [running]:\n";
  for (int i = 0; i < 70; ++i) stack += "main.f" + std::to_string(i) + "()\n\t/a/b.go:" + std::to_string(i) + "\n";
  auto frames = detail::stack_frames(stack);
  ASSERT_EQ(frames.size(), 64u);
  EXPECT_EQ(frames[63].name, "main.f63");

  auto two = detail::stack_frames(
      "goroutine 1 [running]:\nmain.a()\nmain.b()\n\tC:\\src\\b.go:9 +0x1\n\ngoroutine 2 [chan receive]:\nmain.c()\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "main.a");
  EXPECT_EQ(two[0].file, "");  // no position line: the next line is a frame of its own
  EXPECT_EQ(two[1].name, "main.b");
  EXPECT_EQ(two[1].file, "b.go:9");
  EXPECT_TRUE(detail::stack_frames("main.a()\n\t/x.go:1\n").empty());  // no thread header
}

TEST(Frames, FuncName) {
  EXPECT_EQ(detail::func_name("main.(*T).m(0xc0001, {0x2, 0x3})"), "main.(*T).m");
  EXPECT_EQ(detail::func_name("  main.f()  "), "main.f");
  EXPECT_EQ(detail::func_name("has a blank()"), "");
  EXPECT_EQ(detail::func_name("()"), "()");
  EXPECT_EQ(detail::func_name(""), "");
  EXPECT_EQ(detail::frame_name("_ZN2ns1X1fEi"), "ns::X::f");
  EXPECT_EQ(detail::frame_name("_ZNK2ns1X1gEv"), "ns::X::g");
  EXPECT_EQ(detail::frame_name("_ZN2ns1hIiEEvT_"), "ns::h<int>");
}

TEST(Crash, PanicWithContinuedMessage) {
  auto r = parse_crash("panic: boom\nmore detail\n\ngoroutine 1 [running]:\nmain.f()\n\t/x/main.go:3 +0x1\n", kInfo,
                       1234);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "panic");
  EXPECT_EQ(r->reason, "boom\nmore detail");
  ASSERT_TRUE(r->exception);
  EXPECT_EQ(r->exception->name, "boom");
  EXPECT_FALSE(r->exception->signal);
  ASSERT_EQ(r->frames.size(), 1u);
  EXPECT_EQ(r->frames[0].file, "main.go:3");
  EXPECT_EQ(r->at, 1234);
  EXPECT_EQ(r->source, "bridge");
  EXPECT_EQ(r->os, kInfo.os);
  EXPECT_EQ(r->signature, crypto::sha256_hex("panic\nboommain.f\n"));
}

TEST(Crash, FatalAndSignals) {
  auto f = parse_crash("fatal error: concurrent map writes\n\ngoroutine 3 [running]:\nmain.g()\n", kInfo, 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "fatal");
  EXPECT_EQ(f->exception->name, "concurrent map writes");
  EXPECT_EQ(f->signature, crypto::sha256_hex("fatal\nconcurrent map writesmain.g\n"));

  auto s = parse_crash(
      "panic: runtime error: invalid memory address or nil pointer dereference\n"
      "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x4a2b]\n\ngoroutine 1 [running]:\nmain.h()\n",
      kInfo, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->exception->name, "runtime error: invalid memory address or nil pointer dereference SIGSEGV");
  EXPECT_EQ(s->exception->signal, 11);
  EXPECT_EQ(s->reason, "runtime error: invalid memory address or nil pointer dereference");

  auto b = parse_crash("panic: x\n[signal SIGBUS: bus error]\n\ngoroutine 1 [running]:\n", kInfo, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->exception->name, "x SIGBUS");
  EXPECT_FALSE(b->exception->signal);

  // What this program's own crash writer produces for a fault.
  auto own = parse_crash(
      "fatal error: segmentation violation\n[signal SIGSEGV: segmentation violation code=0x1 addr=0x0]\n\n"
      "thread 99 [running]:\n_ZN5tolvo4diag12_GLOBAL__N_114crash_by_faultEv(...)\n"
      "\t/w/internal/diag/recorder.cpp:131\n",
      kInfo, 1);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, "fatal");
  EXPECT_EQ(own->exception->name, "segmentation violation SIGSEGV");
  ASSERT_EQ(own->frames.size(), 1u);
  EXPECT_EQ(own->frames[0].name, "tolvo::diag::(anonymous namespace)::crash_by_fault");
  EXPECT_EQ(own->frames[0].file, "recorder.cpp:131");
}

TEST(Crash, NoReport) {
  EXPECT_FALSE(parse_crash("panic: boom [recovered]\n\tpanic: boom\n\ngoroutine 1 [running]:\n", kInfo, 1));
  EXPECT_FALSE(parse_crash("goroutine 1 [running]:\npanic: late\n", kInfo, 1));
  EXPECT_FALSE(parse_crash("", kInfo, 1));
  EXPECT_FALSE(parse_crash("just noise\n", kInfo, 1));
}

TEST(Crash, CarriageReturnsParseAlike) {
  std::string lf = "panic: boom\nmore\n\ngoroutine 1 [running]:\nmain.f()\n\t/x/main.go:3 +0x1\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parse_crash(lf, kInfo, 1), b = parse_crash(crlf, kInfo, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

struct DiskError {
  int code;
};

TEST(Panic, ExceptionNames) {
  auto text = from_panic(std::make_exception_ptr(std::runtime_error("disk full at offset 4096")), "", kInfo, 1);
  EXPECT_EQ(text.kind, "panic");
  EXPECT_EQ(text.exception->name, "string: disk full at offset #");
  EXPECT_EQ(text.reason, "disk full at offset 4096");
  EXPECT_EQ(text.signature, signature("panic", "string: disk full at offset #", {}));

  auto lit = from_panic(std::make_exception_ptr("plain words 12"), "", kInfo, 1);
  EXPECT_EQ(lit.exception->name, "string: plain words #");

  auto own = from_panic(std::make_exception_ptr(DiskError{5}), "", kInfo, 1);
  EXPECT_EQ(own.exception->name, "(anonymous namespace)::DiskError");

  auto rt = from_panic(std::make_exception_ptr(std::out_of_range("vector::_M_range_check: __n (which is 7) >= "
                                                                 "this->size() (which is 3)")),
                       "", kInfo, 1);
  EXPECT_EQ(rt.exception->name, "vector::_M_range_check: __n (which is #) >= this->size() (which is #)");

  // A thrown string is plain text too, though its type lives in std.
  auto str = from_panic(std::make_exception_ptr(std::string("queue full at 31")), "", kInfo, 1);
  EXPECT_EQ(str.exception->name, "string: queue full at #");

  // Wrapped failures: a runtime failure inside the program's own type still counts as one, and
  // a wrapper is named after the type it wraps.
  auto nested = [](auto outer, auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  auto wrapped_rt = from_panic(nested(std::runtime_error("saving 3 files"), std::out_of_range("slot 9")), "", kInfo, 1);
  EXPECT_EQ(wrapped_rt.exception->name, "saving # files");
  auto wrapped_own = from_panic(nested(DiskError{1}, std::runtime_error("x")), "", kInfo, 1);
  EXPECT_EQ(wrapped_own.exception->name, "(anonymous namespace)::DiskError");
}

}  // namespace
