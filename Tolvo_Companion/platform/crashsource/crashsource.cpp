#include "Tolvo_Companion/platform/crashsource/crashsource.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/diag/recorder.hpp"
#include "lib/base/tasks.hpp"
#include "lib/files/files.hpp"

namespace tolvo::companion {

namespace fs = std::filesystem;
using nlohmann::json;

std::string uuid_of(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

int note_object(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<LoadedObject>*>(data);
  LoadedObject o;
  o.name = info->dlpi_name ? info->dlpi_name : "";
  if (o.name.empty() && out->empty()) {
    std::error_code ec;
    o.name = fs::read_symlink("/proc/self/exe", ec).string();  // the program itself
  }
  o.base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) o.end = std::max<uintptr_t>(o.end, o.base + ph.p_vaddr + ph.p_memsz);
    if (ph.p_type != PT_NOTE || !o.uuid.empty()) continue;
    const char* p = reinterpret_cast<const char*>(o.base + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + ((n->n_namesz + 3) & ~3u);
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        o.uuid = uuid_of(std::string_view(desc, n->n_descsz));
        break;
      }
      p = desc + ((n->n_descsz + 3) & ~3u);
    }
  }
  if (o.end > o.base) out->push_back(std::move(o));
  return 0;
}

json objects_json(const std::vector<LoadedObject>& objects) {
  json a = json::array();
  for (const auto& o : objects) a.push_back({{"name", o.name}, {"base", o.base}, {"end", o.end}, {"uuid", o.uuid}});
  return a;
}

std::vector<LoadedObject> objects_from(const json& a) {
  std::vector<LoadedObject> out;
  if (!a.is_array()) return out;
  for (const auto& e : a) {
    if (!e.is_object()) continue;
    LoadedObject o;
    o.name = e.value("name", "");
    o.base = e.value("base", uintptr_t(0));
    o.end = e.value("end", uintptr_t(0));
    o.uuid = e.value("uuid", "");
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<uintptr_t> hex_after(std::string_view line, std::string_view lead) {
  if (line.substr(0, lead.size()) != lead) return std::nullopt;
  std::string digits(line.substr(lead.size()));
  while (!digits.empty() && !isxdigit(static_cast<unsigned char>(digits.back()))) digits.pop_back();
  if (digits.empty()) return std::nullopt;
  return uintptr_t(std::stoull(digits, nullptr, 16));
}

// The sampled thread's stack as a tree: the innermost frame at the root, each caller its only
// child. The handler's own frames come first in pcs; the stack proper begins at the
// interrupted pc.
json tree_of(std::vector<uintptr_t> pcs, uintptr_t at, const std::vector<LoadedObject>& objects) {
  if (at) {
    auto it = std::find(pcs.begin(), pcs.end(), at);
    if (it != pcs.end()) pcs.erase(pcs.begin(), it);
    else pcs.insert(pcs.begin(), at);
  }
  json chain = nullptr;
  for (size_t i = pcs.size(); i-- > 0;) {
    json f{{"sampleCount", 1}, {"address", pcs[i]}};
    for (const auto& o : objects)
      if (pcs[i] >= o.base && pcs[i] < o.end) {
        if (!o.uuid.empty()) f["binaryUUID"] = o.uuid;
        f["binaryName"] = fs::path(o.name).filename().string();
        f["offsetIntoBinaryTextSegment"] = pcs[i] - o.base;
        break;
      }
    f["subFrames"] = chain.is_null() ? json::array() : json::array({chain});
    chain = std::move(f);
  }
  return json{{"callStackPerThread", true},
              {"callStacks",
               {{{"threadAttributed", true}, {"callStackRootFrames", chain.is_null() ? json::array() : json{chain}}}}}};
}

json meta_of(const CrashMeta& meta) {
  return json{{"applicationBuildVersion", meta.build}, {"osVersion", meta.os}, {"deviceType", meta.device}};
}

// The sample the signal handler takes of the loop's thread; one at a time.
constexpr int kSamplePcs = 64;
void* g_sample[kSamplePcs];
std::atomic<int> g_sample_n{-1};  // -1: none taken
std::atomic<uintptr_t> g_sample_at{0};

void on_sample(int, siginfo_t*, void* uc) {
  int saved = errno;
  g_sample_at.store(diag::interrupted_pc(uc));
  g_sample_n.store(backtrace(g_sample, kSamplePcs));
  errno = saved;
}

}  // namespace

std::optional<json> hang_payload(const json& hangs, const std::vector<LoadedObject>& objects, const CrashMeta& meta,
                                 double at) {
  if (!hangs.is_array() || hangs.empty()) return std::nullopt;
  json list = json::array();
  for (const auto& h : hangs) {
    if (!h.is_object()) continue;
    std::vector<uintptr_t> pcs;
    if (auto it = h.find("pcs"); it != h.end() && it->is_array())
      for (const auto& pc : *it)
        if (pc.is_number_unsigned()) pcs.push_back(pc.get<uintptr_t>());
    list.push_back({{"applicationVersion", meta.version},
                    {"metaData", meta_of(meta)},
                    {"hangDuration", h.value("duration", 0.0)},
                    {"callStackTree", tree_of(pcs, h.value("at", uintptr_t(0)), objects)}});
  }
  if (list.empty()) return std::nullopt;
  return json{{"timeStampEnd", at}, {"hangDiagnostics", list}};
}

struct HangWatchdog::State {
  std::string folder;
  Post post;
  pthread_t loop;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;                                      // [mu]
  bool pending = false;                                   // [mu]
  bool sampled = false;                                   // [mu]
  std::chrono::steady_clock::time_point posted;           // [mu]
  std::atomic<std::chrono::steady_clock::rep> woke{0};     // the loop's last wake-up
  std::atomic<std::chrono::steady_clock::rep> blocked{0};  // the loop's last wait
  TaskGroup thread;
};

HangWatchdog::HangWatchdog(std::string folder, Post post) : s_(std::make_unique<State>()) {
  s_->folder = std::move(folder);
  s_->post = std::move(post);
  s_->loop = pthread_self();
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, never in the handler
  struct sigaction sa{};
  sa.sa_sigaction = on_sample;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGURG, &sa, nullptr);
  awake();
  s_->thread.start("hang-watchdog", [this] { run(); });
}

HangWatchdog::~HangWatchdog() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  s_->thread.join();
}

void HangWatchdog::awake() { s_->woke.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
void HangWatchdog::blocking() { s_->blocked.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

void HangWatchdog::run() {
  std::unique_lock lock(s_->mu);
  while (!s_->stop) {
    auto now = std::chrono::steady_clock::now();
    if (!s_->pending) {
      s_->pending = true;
      s_->sampled = false;
      s_->posted = now;
      // A loop busy since its last wake-up has been silent since then, not since this ping.
      auto woke = s_->woke.load();
      auto posted = woke > s_->blocked.load() ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(woke))
                                              : now;
      lock.unlock();
      s_->post([this, posted] { answered(posted); });
      lock.lock();
    } else if (!s_->sampled && now - s_->posted >= std::chrono::seconds(2)) {
      s_->sampled = true;
      g_sample_n.store(-1);
      pthread_kill(s_->loop, SIGURG);
    }
    s_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return s_->stop; });
  }
}

void HangWatchdog::answered(std::chrono::steady_clock::time_point posted) {
  auto now = std::chrono::steady_clock::now();
  bool sampled;
  {
    std::lock_guard lock(s_->mu);
    s_->pending = false;
    sampled = s_->sampled;
  }
  auto stall = std::chrono::duration<double>(now - posted).count();
  if (!sampled || stall < 2.0) return;
  json entry{{"duration", stall}, {"at", g_sample_at.load()}, {"pcs", json::array()}};
  int n = g_sample_n.load();
  for (int i = 0; i < n; ++i) entry["pcs"].push_back(reinterpret_cast<uintptr_t>(g_sample[i]));
  fs::path file = fs::path(s_->folder) / "hangs.json";
  auto before = files::read(file);
  json all = before ? json::parse(*before, nullptr, false) : json::array();
  if (!all.is_array()) all = json::array();
  all.push_back(std::move(entry));
  (void)files::write_atomic(file, all.dump(), fs::perms(0600));
}

std::vector<LoadedObject> loaded_objects() {
  std::vector<LoadedObject> out;
  dl_iterate_phdr(note_object, &out);
  return out;
}

std::optional<json> crash_payload(std::string_view text, const std::vector<LoadedObject>& objects,
                                  const CrashMeta& meta, double at) {
  static constexpr std::pair<const char*, int> kSignals[] = {
      {"SIGSEGV", 11}, {"SIGBUS", 7}, {"SIGFPE", 8}, {"SIGILL", 4}, {"SIGABRT", 6}};
  std::optional<int> signal;
  std::string reason;
  std::optional<uintptr_t> fault;
  std::vector<uintptr_t> pcs;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (first) reason = std::string(line);
    first = false;
    if (line.starts_with("[signal "))
      for (const auto& [word, number] : kSignals)
        if (line.find(word) != std::string_view::npos) signal = number;
    if (auto at_pc = hex_after(line, "[at 0x")) fault = at_pc;
    if (auto pc = hex_after(line, "pc 0x")) pcs.push_back(*pc);
    // Only the crashing thread's section.
    if (line.empty() && !pcs.empty()) break;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!reason.starts_with("fatal error:") && !reason.starts_with("panic:")) return std::nullopt;
  if (reason.starts_with("panic:")) signal = 6;  // std::terminate ends in abort
  json d{{"applicationVersion", meta.version},
         {"metaData", meta_of(meta)},
         {"terminationReason", reason},
         {"callStackTree", tree_of(pcs, fault.value_or(0), objects)}};
  if (signal) d["signal"] = *signal;
  return json{{"timeStampEnd", at}, {"crashDiagnostics", {d}}};
}

CrashSource::CrashSource(std::string folder, CrashMeta meta) : folder_(std::move(folder)), meta_(std::move(meta)) {}

std::vector<json> CrashSource::start() {
  std::vector<json> out;
  fs::path dir(folder_), crash = dir / "crash.txt", objects = dir / "objects.json";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (auto text = files::read(crash); text && !text->empty()) {
    struct stat st{};
    double at = ::stat(crash.c_str(), &st) == 0 ? double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 : 0.0;
    auto before = files::read(objects);
    auto list = objects_from(before ? json::parse(*before, nullptr, false) : json());
    if (auto p = crash_payload(*text, list, meta_, at)) out.push_back(std::move(*p));
  }
  fs::path hangs = dir / "hangs.json";
  if (auto text = files::read(hangs)) {
    struct stat st{};
    double at = ::stat(hangs.c_str(), &st) == 0 ? double(st.st_mtim.tv_sec) : 0.0;
    auto before = files::read(objects);
    auto list = objects_from(before ? json::parse(*before, nullptr, false) : json());
    if (auto p = hang_payload(json::parse(*text, nullptr, false), list, meta_, at)) out.push_back(std::move(*p));
    fs::remove(hangs, ec);
  }
  (void)files::write_atomic(objects, objects_json(loaded_objects()).dump(), fs::perms(0600));
  int fd = ::open(crash.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) diag::write_crashes_to(fd, true);  // kept open for the whole run
  return out;
}

}  // namespace tolvo::companion
