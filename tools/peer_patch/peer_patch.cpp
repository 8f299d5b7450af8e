/*
 * Writes both images to scratch files, runs each diff program over them in turn as a child
 * process, and measures the patch file it leaves. A failed step keeps that program's size at -1,
 * which size_text turns into "n/a". The file names depend only on the process id, so calls within
 * one process must not overlap in the same folder.
 */
#include "tools/peer_patch/peer_patch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace peer_patch {
namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first so the file is closed even after a short write; its result counts because
  // buffered bytes may fail only at the flush.
  return std::fclose(f) == 0 && ok;
}

// Runs argv (a program found on PATH) with its output dropped; true when it
// exited 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The spawn call needs a null terminator; the other pointers borrow argv's strings, which
  // outlive the call.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal has no exit code and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

Sizes patch_sizes(const std::vector<uint8_t>& old_image, const std::vector<uint8_t>& new_image,
                  const std::string& scratch_dir) {
  const std::string base = scratch_dir + "/peer." + std::to_string(getpid());
  const std::string old_path = base + ".old", new_path = base + ".new", patch = base + ".patch";
  Sizes s;
  if (write_file(old_path, old_image) && write_file(new_path, new_image)) {
    std::remove(patch.c_str());
    if (run({"bsdiff", old_path, new_path, patch})) s.bsdiff = file_size(patch);
    // Clears the first patch so its size cannot be taken for the second program's.
    std::remove(patch.c_str());
    if (run({"xdelta3", "-e", "-9", "-f", "-s", old_path, new_path, patch})) s.xdelta3 = file_size(patch);
    std::remove(patch.c_str());
  }
  // Outside the if, so a partly written pair is removed too.
  std::remove(old_path.c_str());
  std::remove(new_path.c_str());
  return s;
}

std::string size_text(int64_t bytes) { return bytes < 0 ? "n/a" : std::to_string(bytes); }

}  // namespace peer_patch
