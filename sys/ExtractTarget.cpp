#include "sys/ExtractTarget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

const char* ExtractTarget::WhyUnfit(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != geteuid()) return "the directory belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others can write to the directory";
  // A descriptor of its own: closedir closes the one it reads.
  const int fdList = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* pDir = fdList >= 0 ? fdopendir(fdList) : nullptr;
  if (pDir == nullptr) {
    if (fdList >= 0) close(fdList);
    return "the directory cannot be read";
  }
  bool bEmpty = true;
  while (const struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) bEmpty = false;
  }
  closedir(pDir);
  return bEmpty ? nullptr : "the directory is not empty";
}
