#pragma once
// A stand-in for the `security` command as the secret stores run it, over an in-memory
// keychain, for the tests of the stores and of their users.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/secrets/secrets.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::secrets::testing {

// The `security` command as the stores use it, over an in-memory keychain.
struct FakeSecurity {
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> lines;
  std::set<std::string> refuse_add;  // services whose add fails
  bool keep_half = false;            // keeps all but the last byte

  SecurityRun runner() {
    return [this](const Context&, const std::vector<std::string>& args, std::string_view input) -> Result<std::string> {
      calls.push_back(args);
      if (args.at(1) == "-i") {
        std::string line(input);
        lines.push_back(line);
        auto between = [&](std::string_view a, std::string_view b) {
          size_t s = line.find(a) + a.size();
          return line.substr(s, line.find(b, s) - s);
        };
        std::string name = between("-a ", " -s "), svc = between("-s ", " -l ");
        if (refuse_add.count(svc)) return fail("refused");
        std::string hex = between("-X ", line.find(" \"", line.find("-X ")) != std::string::npos ? " \"" : "\n");
        std::string value = *crypto::hex_decode(hex);
        if (keep_half) value.pop_back();
        items[{svc, name}] = value;
        return std::string();
      }
      std::string name, svc;
      bool w = false;
      for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "-a") name = args[++i];
        else if (args[i] == "-s") svc = args[++i];
        else if (args[i] == "-w") w = true;
      }
      auto it = items.find({svc, name});
      if (it == items.end()) return fail("no item");
      if (args[1] == "delete-generic-password") {
        items.erase(it);
        return std::string();
      }
      return w ? it->second + "\n" : std::string();
    };
  }
  Security store(std::string service = {}) {
    Security s;
    s.service = std::move(service);
    s.run = runner();
    return s;
  }
};

}  // namespace tolvo::secrets::testing
