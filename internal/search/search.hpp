#pragma once
// Finding threads by what a phone types: a fuzzy matcher over a thread's short fields (name,
// goal, branch, ...), and an in-memory index of every transcript's messages, filled by warm-up
// runs in the background and searched for words inside words, with typo expansion and snippets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <condition_variable>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/moxel/moxel.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::search {

// ---- fuzzy matcher ----

inline constexpr size_t kMaxWords = 8;
inline constexpr int kWeightName = 6;
inline constexpr int kWeightGoal = 4;
inline constexpr int kWeightBranch = 3;
inline constexpr int kWeightProject = 3;
inline constexpr int kWeightLastMessage = 2;

// The query's distinct lower-cased words, split at white space, at most kMaxWords.
std::vector<std::string> words(std::string_view query);

// One text prepared for matching: its first 500 code points lower-cased, where words start,
// and the positions of each code point.
class Text {
 public:
  size_t size() const { return low_.size(); }
  // The positions of c, ascending; empty when c is absent.
  std::span<const uint32_t> where(char32_t c) const;

 private:
  friend Text prepare(std::string_view text);
  friend class Matcher;
  std::u32string low_;
  std::vector<uint8_t> start_{};
  std::u32string keys_;
  std::vector<uint32_t> offs_{};
  std::vector<uint32_t> pos_{};
};
Text prepare(std::string_view text);

struct Field {
  std::string name{};
  std::string text{};
  int weight = 0;
};
struct PreparedField {
  std::string name{};
  int weight = 0;
  Text text{};
};
std::vector<PreparedField> prepare_fields(const std::vector<Field>& fields);

struct Scored {
  int best = 0;
  std::string field{};  // the field that gave the most
  bool ok = false;    // every word matched
};

// One per query; reuses its scratch rows for every field of every thread. One task at a time.
class Matcher {
 public:
  explicit Matcher(const std::vector<std::string>& words);
  Scored score(const std::vector<PreparedField>& fields);
  // One word against one text, unweighted; nullopt when it does not match.
  std::optional<int> score_word(std::string_view word, const Text& t);

 private:
  std::optional<int> score_one(const std::u32string& q, const Text& t);
  std::vector<std::u32string> words_{};
  std::vector<int> val_[2];
  std::vector<uint64_t> stamp_[2];
  uint64_t tick_ = 0;
};

// ---- vocabulary ----

// Bounded optimal-string-alignment distance over code points: 0 to k + 1.
int edit_distance(std::string_view a, std::string_view b, int k);

struct Row {
  std::string id{};
  std::string role{};
  std::string text{};
  std::string ts{};
};

// Every word of the indexed messages with how often it occurs and in how many threads.
class Vocab {
 public:
  Vocab() = default;
  // The length lists point into the map, whose nodes a move keeps.
  Vocab(Vocab&&) = default;
  Vocab(const Vocab&) = delete;
  // Each element is one thread's rows.
  static Vocab build(const std::vector<const std::vector<Row>*>& docs);
  // The words searched besides word when it looks misspelt, nearest and commonest first.
  std::vector<std::string> expansions(std::string_view word) const;
  // Threads holding word or a word containing it, counted up to 3.
  int sessions_holding(std::string_view word) const;
  size_t size() const { return words_.size(); }

 private:
  struct Entry {
    std::string word;
    int64_t freq = 0;
    int64_t docs = 0;
    int64_t last = -1;
  };
  std::unordered_map<std::string, Entry> words_;
  std::vector<const Entry*> by_len_[41];
};

// ---- transcript index ----

inline constexpr std::chrono::minutes kWarmTimeout{10};
inline constexpr std::chrono::seconds kFileTimeout{30};

struct Meta {
  std::string id{};
  std::string last_activity{};  // RFC 3339, or empty
};

struct Progress {
  int64_t done = 0;
  int64_t total = 0;
  bool running = false;
  bool indexing = false;
};

struct Hit {
  std::string id{};
  std::string role{};
  std::string snippet{};
  std::string ts{};
};
nlohmann::ordered_json to_json(const Hit& h);

struct SessionHits {
  std::string session_id{};
  int64_t count = 0;
  std::vector<Hit> hits{};  // newest first
};

struct Options {
  int limit = 0;        // <= 0: every thread
  int per_session = 0;  // messages listed per thread
  std::function<bool(const std::string&)> keep{};  // empty: every thread
};

struct Found {
  std::vector<SessionHits> sessions{};
  std::vector<std::string> terms{};  // the words, then every expansion that matched
  std::map<std::string, std::vector<std::string>> expanded{};
};

// Where a thread's transcript lies and how to read it. A missing transcript fails with
// files::ErrNotExist (wrapped) or moxel's "SESSION_FILE_MISSING".
struct Readers {
  std::function<Result<moxel::TranscriptFile>(const std::string& id)> file{};
  std::function<Result<moxel::Session>(const Context&, const std::string& path)> read_claude{};
  std::function<Result<std::shared_ptr<const moxel::Session>>(const Context&, const std::string& id)> read_other{};
};
// The transcript readers of moxel with these settings.
Readers moxel_readers(const moxel::Settings& s);

class Index {
 public:
  using Clock = std::chrono::steady_clock;
  // workers: the readers of a warm-up run, and the most threads one search shares its
  // threads out among.
  explicit Index(Readers readers, int workers = 4, std::function<Clock::time_point()> now = {});
  // Cancels a run going and waits for it.
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Starts a warm-up run over list in the background, unless one is going or the last ended
  // less than stale ago (a negative stale: whenever none is going). The run ends with ctx
  // and after kWarmTimeout.
  bool warm(const Context& ctx, const std::vector<Meta>& list, Clock::duration stale);
  Progress progress() const;
  // words: lower-case, as words() gives them.
  Found search(const std::vector<std::string>& words, const Options& o) const;
  // Waits for a run going to end (for tests and benchmarks).
  void wait() const;

 private:
  struct Key {
    std::string path;
    int64_t size = 0;
    std::chrono::system_clock::time_point mtime{};
    bool operator==(const Key&) const = default;
  };
  struct Doc {
    Key key;
    std::vector<Row> rows;
  };
  bool begin(size_t total, Clock::duration stale);
  void run(const Context& ctx, std::vector<Meta> list);
  bool one(const Context& ctx, const std::string& id);
  bool forget(const std::string& id);

  Readers readers_;
  int workers_;
  std::function<Clock::time_point()> now_{};
  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any idle_;
  std::unordered_map<std::string, std::shared_ptr<const Doc>> docs_;  // [mu_]
  std::unordered_map<std::string, Key> failed_;                       // [mu_]
  std::unordered_map<std::string, std::string> last_;                 // [mu_]
  std::shared_ptr<const Vocab> vocab_;                                // [mu_]
  bool running_ = false;                                              // [mu_]
  int64_t reading_ = 0;                                               // [mu_]
  bool built_ = false;                                                // [mu_]
  int64_t done_ = 0;                                                  // [mu_]
  int64_t total_ = 0;                                                 // [mu_]
  std::optional<Clock::time_point> finished_;                         // [mu_]
  std::optional<Context> run_ctx_;                                    // [mu_]
  TaskGroup tasks_;
};

// ---- text operations of the search, on byte offsets of UTF-8 text ----

// The offset of term in text from `from`, folding ASCII letters when fold; -1 when absent.
int64_t locate(std::string_view text, std::string_view term, bool fold, size_t from);
// Which of a word and its expansions a text holds: one pass over the text however many terms,
// as terms whose rarest byte is the same share its candidates. One task at a time.
class FirstHeld {
 public:
  // terms must outlive this.
  FirstHeld(const std::vector<std::string>& terms, bool fold);
  // The index of the first of the terms that text holds anywhere, as locate finds them; the
  // number of terms when it holds none.
  size_t in(std::string_view text);

 private:
  struct Stream {
    char lo = 0, up = 0;  // the byte candidates hold, in either case
    std::vector<std::pair<size_t, size_t>> terms{};  // index and the byte's offset, ascending
    size_t first = 0;             // the smallest offset
    int64_t tail = INT64_MIN;     // the largest offset less the term's size
    const char* last = nullptr;   // for one text: candidates lie before it
    const char* a = nullptr;
    const char* b = nullptr;
  };
  const std::vector<std::string>* terms_;
  bool fold_;
  size_t empty_;  // the first empty term, or the number of terms
  std::vector<Stream> streams_{};
};
bool starts_word(std::string_view text, size_t offset);
// The first occurrence of term that starts a word; -1 when none.
int64_t word_start_index(std::string_view text, std::string_view term, bool fold);
// The offset of the words in a row separated by white space; -1 when absent.
int64_t phrase_index(std::string_view text, const std::vector<std::string>& words, bool fold);
// At most 160 code points of text around the phrase, else around term, with ellipses where cut.
std::string snippet(std::string_view text, const std::vector<std::string>* phrase, std::string_view term);

}  // namespace tolvo::search
