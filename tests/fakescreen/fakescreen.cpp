// A stand-in screen helper. Usage: fakescreen <folder> [display]
// As the bridge starts the real one: fakescreen stream [--display <display>], and
// fakescreen info, the folder then coming from FAKESCREEN_DIR; info prints <folder>/info and
// fails when there is none.
//
// Every line it reads on standard input is appended to <folder>/lines as "<pid> <line>", after
// a first "<pid> +display <display>". It
// writes frames when told through the FIFO <folder>/cue-<pid>, one cue per line:
//   I <json>           an info frame
//   V <flags> <size>   a video frame: the flags byte, then size-1 filler bytes
//   T <flags> <size>   the same, its bytes 1 to 8 the time of the write (big-endian
//                      microseconds of the monotonic clock), for timing the way to a phone
//   E <json>           a problem frame
//   C <hex>            a clipboard frame of the bytes given in hexadecimal
//   exit               ends at once
// At the end of its input it exits, unless <folder>/ignore-eof exists: then it waits to be
// killed. A first line other than a start line ends it, as the real helper does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder;

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(0);  // the bridge has gone
    off += size_t(n);
  }
}

void frame(char kind, const std::string& payload) {
  std::string f(5, '\0');
  f[0] = kind;
  uint32_t n = uint32_t(payload.size());
  f[1] = char(n >> 24);
  f[2] = char(n >> 16);
  f[3] = char(n >> 8);
  f[4] = char(n);
  write_all(1, f + payload);
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

void cues() {
  std::string path = folder + "/cue-" + std::to_string(getpid());
  ::mkfifo(path.c_str(), 0600);
  // Open for reading and writing, so that a test closing its end is no end of the cues.
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) std::_Exit(3);
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string cue = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (cue == "exit") std::_Exit(0);
      if (cue.size() < 2) continue;
      std::string arg = cue.substr(2);
      switch (cue[0]) {
        case 'I':
        case 'E':
          frame(cue[0], arg);
          break;
        case 'C':
          frame('C', unhex(arg));
          break;
        case 'V':
        case 'T': {
          int flags = 0;
          size_t size = 1;
          std::sscanf(arg.c_str(), "%d %zu", &flags, &size);
          std::string p(size == 0 ? 0 : size, 'v');
          if (!p.empty()) p[0] = char(flags);
          if (cue[0] == 'T' && p.size() >= 9) {
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t us = uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
            for (int i = 0; i < 8; ++i) p[size_t(1 + i)] = char(us >> (56 - 8 * i));
          }
          frame('V', p);
          break;
        }
        default:
          break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  folder = argv[1];
  std::string display = argc > 2 ? argv[2] : "";
  if (folder == "info" || folder == "stream") {
    const char* dir = std::getenv("FAKESCREEN_DIR");
    if (!dir) return 2;
    if (folder == "info") {
      int fd = ::open((std::string(dir) + "/info").c_str(), O_RDONLY);
      if (fd < 0) return 1;
      char b[65536];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n > 0) write_all(1, std::string(b, size_t(n)));
      return 0;
    }
    display = argc > 3 && std::string(argv[2]) == "--display" ? argv[3] : "";
    folder = dir;
  }
  int log = ::open((folder + "/lines").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (log < 0) return 3;
  std::thread(cues).detach();
  std::string pid = std::to_string(getpid());
  write_all(log, pid + " +display " + display + "\n");
  std::string buf;
  char chunk[4096];
  bool first = true;
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      write_all(log, pid + " " + line + "\n");
      if (first && line.find(R"("t":"start")") == std::string::npos) std::_Exit(1);
      first = false;
    }
  }
  if (::access((folder + "/ignore-eof").c_str(), F_OK) == 0) {
    for (;;) ::pause();
  }
  std::_Exit(0);
}
