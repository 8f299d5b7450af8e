// fota-apply --op 2 as a child process.
#include "tools/delta_builder/comp_engine_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

// Runs a candidate delta through the engine as a child process and turns the outcome into a
// verdict. comp_find_fota_apply looks for the program beside the running one, and
// comp_engine_dry_run returns a callable that can be used for one delta after another. Each call
// makes three temporary files (delta, output, log), runs Op 2, then Op 0 if that passed, compares
// the output with the new image and removes the files. A run that cannot be started gives
// NOT_TAKEN, not a refusal.
extern char** environ;

namespace {

bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string self_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the string is made from the returned length.
  const std::string self(buf, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

// A fresh temporary file name; "" when none can be made.
std::string temp_file(const char* tag) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/fota-delta-" + tag + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file as well as the name, so the name stays taken after the close; writers
  // and the child open it again by name.
  const int fd = mkstemp(name.data());
  if (fd < 0) return "";
  close(fd);
  return name.data();
}

std::string first_failure(const std::string& log_path) {
  std::ifstream in(log_path);
  std::string line, first;
  while (std::getline(in, line)) {
    if (first.empty() && !line.empty()) first = line;
    // The first line that contains "failed" wins over earlier output; without one, the first
    // non-empty line is the reason.
    if (line.find("failed") != std::string::npos) return line;
  }
  return first.empty() ? "fota-apply failed" : first;
}

}  // namespace

std::string comp_find_fota_apply() {
  const std::string dir = self_dir();
  if (dir.empty()) return "";
  for (const std::string& c : {dir + "/fota-apply", dir + "/../fota_apply/fota-apply"})
    if (executable(c)) return c;
  return "";
}

CompEngineCheck comp_engine_dry_run(const std::string& fota_apply, const std::string& old_path,
                                    const std::vector<uint8_t>& new_image, uint32_t sector_size, uint32_t num_buffers) {
  using V = CompEngineVerdict;
  // The capture is by value because the returned callable outlives the arguments of this call.
  return [=](const std::vector<uint8_t>& delta) -> V {
    const std::string dpath = temp_file("delta"), opath = temp_file("out"), lpath = temp_file("log");
    const auto cleanup = [&] {
      for (const std::string& p : {dpath, opath, lpath})
        if (!p.empty()) unlink(p.c_str());
    };
    if (dpath.empty() || opath.empty() || lpath.empty()) {
      cleanup();
      return V{V::NOT_TAKEN, "no temporary file for the engine's dry run"};
    }
    {
      // The inner block ends the stream's life, so its buffer is written out before the child
      // opens the file.
      std::ofstream out(dpath, std::ios::binary);
      out.write(reinterpret_cast<const char*>(delta.data()), static_cast<std::streamsize>(delta.size()));
      if (!out) {
        cleanup();
        return V{V::NOT_TAKEN, "cannot write " + dpath};
      }
    }
    const std::string ss = std::to_string(sector_size), nb = std::to_string(num_buffers);
    // One fota-apply run: its exit status, or a verdict when it did not run
    // to an exit.
    const auto apply = [&](const char* op, V* failed) {
      std::vector<std::string> args = {fota_apply, old_path, dpath, opath, "--op", op, "--block-size", ss, "--buffers", nb};
      std::vector<char*> argv;
      // argv holds pointers into the strings of args, so args must not change until the spawn is
      // done.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // O_TRUNC lets the log of the Op 0 run replace that of Op 2. Descriptor 2 is copied from 1
      // afterwards, so both outputs land in the log.
      posix_spawn_file_actions_addopen(&fa, 1, lpath.c_str(), O_WRONLY | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      pid_t pid = 0;
      const int rc = posix_spawn(&pid, fota_apply.c_str(), &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) {
        *failed = V{V::NOT_TAKEN, "cannot run " + fota_apply};
        return false;
      }
      int status = 0;
      while (waitpid(pid, &status, 0) < 0) {
      }
      if (!WIFEXITED(status)) *failed = V{V::REFUSED, "fota-apply ended by a signal"};
      else if (WEXITSTATUS(status) != 0) *failed = V{V::REFUSED, first_failure(lpath)};
      else return true;
      // 0x8000012E: the engine does not take the compression type at all.
      if (failed->why.find("0x8000012e") != std::string::npos)
        *failed = V{V::NOT_TAKEN, "the engine does not take the compression type: " + failed->why};
      return false;
    };
    // The dry run, then Op 0 over a copy, whose result must be the new image
    // (an engine could end Op 2 and Op 0 without an error and still not
    // give it).
    V v;
    // v starts as REPRODUCED and apply changes it only when it returns false, so a failed Op 2
    // keeps its own reason and Op 0 is not run.
    if (apply("2", &v) && apply("0", &v)) {
      std::ifstream in(opath, std::ios::binary);
      const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got != new_image) v = V{V::REFUSED, "Op 0 of the engine ends without an error but not with the new image"};
    }
    cleanup();
    return v;
  };
}
