// The tree's layering, read from the sources: includes point down, and no
// two folders include each other, directly or round a circle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path top = TQ70_SOURCE_DIR;

// Where an include without a relative path is looked for, as the build's
// include roots give it.
const char* const roots[] = {"daemon", "core", "client", "gui/src"};

struct include_t {
  fs::path from; // the including file
  std::string text;
  fs::path to;   // the file it resolves to
};

std::string folder_of(const fs::path& file) { return fs::relative(file.parent_path(), top).string(); }

std::vector<include_t> scan() {
  std::vector<include_t> out;
  const std::regex line(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const char* area : {"daemon", "core", "client", "gui/src", "tools"}) {
    for (const auto& e : fs::recursive_directory_iterator(top / area)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream in(e.path());
      std::string text;
      std::smatch m;
      while (std::getline(in, text)) {
        if (!std::regex_search(text, m, line)) continue;
        fs::path to = e.path().parent_path() / m[1].str();
        for (const char* root : roots) {
          if (fs::exists(to)) break;
          to = top / root / m[1].str();
        }
        if (fs::exists(to)) out.push_back({e.path(), m[1].str(), fs::weakly_canonical(to)});
      }
    }
  }
  return out;
}

bool under(const fs::path& file, const char* folder) {
  const std::string f = fs::relative(file, top).string();
  return f.rfind(std::string(folder) + "/", 0) == 0;
}

TEST(Layers, LowerFoldersNeverReachUp) {
  // Each folder, and the folders it must not include from.
  const struct {
    const char* folder;
    std::vector<const char*> never;
  } rules[] = {
      {"daemon/etc", {"daemon/main", "daemon/comm", "daemon/hw", "daemon/store", "client", "gui"}},
      {"daemon/math", {"daemon/main", "daemon/comm", "daemon/hw", "daemon/store", "client", "gui"}},
      {"daemon/comm", {"daemon/main", "daemon/hw", "daemon/store", "client", "gui"}},
      {"daemon/hw", {"daemon/main", "daemon/comm", "daemon/store", "client", "gui"}},
      {"daemon/store", {"daemon/main", "daemon/hw", "client", "gui"}},
      {"core", {"daemon", "client", "gui", "tools"}},
      {"client", {"daemon", "gui", "tools"}},
  };
  for (const include_t& inc : scan()) {
    for (const auto& rule : rules) {
      if (!under(inc.from, rule.folder)) continue;
      for (const char* bad : rule.never) {
        EXPECT_FALSE(under(inc.to, bad))
            << fs::relative(inc.from, top) << " includes \"" << inc.text << "\" from " << bad;
      }
    }
  }
}

TEST(Layers, NoCircleBetweenFolders) {
  std::map<std::string, std::set<std::string>> edges;
  for (const include_t& inc : scan()) {
    const std::string a = folder_of(inc.from), b = folder_of(inc.to);
    if (a != b) edges[a].insert(b);
  }
  // Depth-first search; a folder met again while still on the path closes a
  // circle.
  std::map<std::string, int> state; // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::string circle;
  std::function<void(const std::string&)> visit = [&](const std::string& f) {
    state[f] = 1;
    path.push_back(f);
    for (const std::string& g : edges[f]) {
      if (!circle.empty()) break;
      if (state[g] == 1) {
        for (auto it = std::find(path.begin(), path.end(), g); it != path.end(); ++it) circle += *it + " -> ";
        circle += g;
      } else if (state[g] == 0) {
        visit(g);
      }
    }
    path.pop_back();
    state[f] = 2;
  };
  std::vector<std::string> folders;
  for (const auto& [f, _] : edges) folders.push_back(f);
  for (const std::string& f : folders)
    if (state[f] == 0 && circle.empty()) visit(f);
  EXPECT_EQ("", circle);
}

} // namespace
