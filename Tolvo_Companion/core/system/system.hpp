#pragma once
// What the companion asks of the system it runs on, as interfaces: platform/ holds this
// system's layers, tests hand in the fakes below.
#include <map>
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
