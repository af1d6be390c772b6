// Runs the Golden Liquid conformance suite against the engine. Cases that need a file system
// (include/render partials) or a behaviour this engine deliberately does not have are skipped by
// name, each with its reason; every other case must pass.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "liquid/liquid.h"
#include "json/json.h"

namespace {

using quenlo::json::Json;

// Cases that are skipped, and why.
const std::map<std::string, std::string>& skip_list() {
  static const std::map<std::string, std::string> skips = {
      {"tags, case, unexpected when token, strict2",
       "tagged strict2: a stricter parse mode than the default one, whose case of the same name "
       "(which the engine follows) expects the stray tokens of a `when` to be ignored"},
  };
  return skips;
}

std::string shared_dir() {
  const char* env = std::getenv("QUENLO_SHARED_DIR");
  return env ? env : "../shared";
}

TEST(LiquidGolden, Suite) {
  std::filesystem::path path =
      std::filesystem::path(shared_dir()) / "conformance" / "liquid" / "golden_liquid.json";
  std::ifstream in(path);
  if (!in) {
    // CI places the shared data beside the clone, so there a missing suite is a failure; on a
    // developer's machine it is a skip that nobody can miss.
    std::string message = "SHARED TEST DATA MISSING: golden suite not found at " + path.string() +
                          " (set QUENLO_SHARED_DIR to the shared data folder); the suite did "
                          "not run";
    if (std::getenv("CI") != nullptr) FAIL() << message << " (CI requires it)";
    std::cerr << "\n*** " << message << " ***\n\n";
    GTEST_SKIP() << message;
  }
  Json suite = Json::parse(in);
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& c : suite.at("tests")) {
    std::string name = c.at("name").get<std::string>();
    if (c.contains("templates")) {
      ++skipped;
      std::cout << "skipped: " << name << " (include/render partials need a file system)\n";
      continue;
    }
    if (auto it = skip_list().find(name); it != skip_list().end()) {
      ++skipped;
      std::cout << "skipped: " << name << " (" << it->second << ")\n";
      continue;
    }
    Json data = c.value("data", Json::object());
    auto r = quenlo::liquid::render("golden", c.at("template").get<std::string>(), data);
    bool ok;
    std::string got = r ? r.value() : "<error: " + r.error().to_string() + ">";
    if (c.value("invalid", false)) {
      ok = !r;
    } else if (c.contains("results")) {
      ok = false;
      if (r)
        for (const auto& e : c.at("results"))
          ok = ok || e.get<std::string>() == r.value();
    } else {
      ok = r && r.value() == c.at("result").get<std::string>();
    }
    if (ok) {
      ++passed;
    } else {
      ++failed;
      ADD_FAILURE() << name << "\n  template: " << c.at("template").dump() << "\n  expected: "
                    << (c.value("invalid", false) ? std::string("an error")
                                                  : (c.contains("result") ? c.at("result").dump()
                                                                          : c.at("results").dump()))
                    << "\n  got:      " << Json(got).dump();
    }
  }
  std::cout << "golden-liquid: " << passed << " passed, " << failed << " failed, " << skipped
            << " skipped\n";
}

} // namespace
