#pragma once
// What the companion asks of the system it runs on, as interfaces: platform/ holds this
// system's layers, tests hand in the fakes below.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::companion {

// Small settings kept per domain (the app's identifier, or an older one), as JSON values.
class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<nlohmann::json> get(const std::string& domain, const std::string& key) const = 0;
  virtual void set(const std::string& domain, const std::string& key, nlohmann::json value) = 0;
  virtual void remove(const std::string& domain, const std::string& key) = 0;
  // Every key of a domain; empty when it has none.
  virtual nlohmann::json domain(const std::string& domain) const = 0;
};

// Opens an address (https:, file:, a settings page) with the desktop's own handler.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual bool open(const std::string& url) = 0;
};

// A program the companion started (the bridge).
class Process {
 public:
  virtual ~Process() = default;
  virtual bool running() = 0;
  // The termination request (SIGTERM), then the end of the process.
  virtual void terminate() = 0;
  virtual int pid() const = 0;
};

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value", the whole environment
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Standard input, output and error go to the null device. Nothing when it cannot start.
  virtual std::unique_ptr<Process> launch(const Launch& l) = 0;
};

// Keeps this computer running with its lid closed.
class LidWake {
 public:
  virtual ~LidWake() = default;
  virtual bool engage() = 0;  // true once the hold stands; idempotent
  virtual void release() = 0;
  virtual bool battery_too_low() = 0;
};

// The app's entry among the programs the desktop opens at login.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool enabled() const = 0;
  virtual bool enable() = 0;  // false when it could not be registered
  virtual bool disable() = 0;
  // What the owner can do after enable failed, in this system's words.
  virtual std::string refused() const { return "Move Tolvo Companion into Applications, then turn this on."; }
};

class MemoryDefaults : public Defaults {
 public:
  std::optional<nlohmann::json> get(const std::string& domain, const std::string& key) const override;
  void set(const std::string& domain, const std::string& key, nlohmann::json value) override;
  void remove(const std::string& domain, const std::string& key) override;
  nlohmann::json domain(const std::string& domain) const override;

 private:
  std::map<std::string, nlohmann::json> domains_;
};

class RecordingOpener : public Opener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

}  // namespace tolvo::companion
