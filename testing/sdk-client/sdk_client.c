#define _GNU_SOURCE
/* A native SDK client written against the bridge's C header alone, linked with the bridge's
 * shared library. It runs one request through zelk_runtime_execute_v1 and prints the status and
 * the result document, optionally cancelling from a second thread; or it runs the argument and
 * ownership rules of the interface.
 *
 *   zelk_sdk_client run <request file> [--cancelled] [--cancel-on <log file> <line>] [--held <folder>]
 *       prints "status <n>\n", with --held "held <a> <b>\n" (how many of this process's open
 *       descriptors lie below <folder> while the result lives and after it is freed), and then
 *       the document bytes
 *   zelk_sdk_client abi <request file>
 *       the NULL, length and token rules; prints "abi ok" or the first rule broken (exit 1)
 *
 * --cancelled hands the request a token cancelled before the call; --cancel-on cancels from a
 * second thread once <line> appears in <log file> (the daemon stand-in's request log), so the
 * token is cancelled while the call waits on the daemon. */
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelk_runtime_bridge.h"

static unsigned char* read_all(const char* path, size_t* length) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 1024, len = 0;
  unsigned char* data = malloc(cap);
  size_t n;
  while (data != NULL && (n = fread(data + len, 1, cap - len, f)) > 0) {
    len += n;
    if (len == cap) {
      unsigned char* grown = realloc(data, cap * 2);
      if (grown == NULL) {
        free(data);
        data = NULL;
        break;
      }
      data = grown;
      cap *= 2;
    }
  }
  fclose(f);
  *length = len;
  return data;
}

/* How many open descriptors of this process name a file below the folder. */
static int held_below(const char* folder) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) return -1;
  const size_t n = strlen(folder);
  int count = 0;
  struct dirent* entry;
  while ((entry = readdir(fds)) != NULL) {
    char link[300];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
    const ssize_t len = readlink(link, target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (strncmp(target, folder, n) == 0 && (target[n] == '/' || target[n] == 0)) count++;
  }
  closedir(fds);
  return count;
}

struct watch {
  const char* log;
  const char* line;
  zelk_runtime_cancel* token;
};

/* Polls the log every 5 ms (for at most 60 s) and cancels once the line is in it. */
static void* cancel_when_logged(void* arg) {
  struct watch* w = arg;
  for (int i = 0; i < 12000; i++) {
    size_t len = 0;
    unsigned char* text = read_all(w->log, &len);
    int seen = 0;
    if (text != NULL) {
      unsigned char* end = realloc(text, len + 1);
      if (end != NULL) {
        text = end;
        text[len] = 0;
        seen = strstr((const char*)text, w->line) != NULL;
      }
      free(text);
    }
    if (seen) break;
    struct timespec pause = {0, 5000000};
    nanosleep(&pause, NULL);
  }
  zelk_runtime_cancel_request(w->token);
  return NULL;
}

static int run(const char* request_file, int argc, char** argv) {
  size_t length = 0;
  unsigned char* request = read_all(request_file, &length);
  if (request == NULL) {
    fprintf(stderr, "cannot read %s\n", request_file);
    return 2;
  }
  zelk_runtime_cancel* token = zelk_runtime_cancel_new();
  if (token == NULL) return 2;
  pthread_t watcher;
  struct watch w = {NULL, NULL, token};
  int watching = 0;
  const char* held = NULL;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--held") == 0 && i + 1 < argc) held = argv[i + 1];
    if (strcmp(argv[i], "--cancelled") == 0) zelk_runtime_cancel_request(token);
    if (strcmp(argv[i], "--cancel-on") == 0 && i + 2 < argc) {
      w.log = argv[i + 1];
      w.line = argv[i + 2];
      if (pthread_create(&watcher, NULL, cancel_when_logged, &w) != 0) return 2;
      watching = 1;
    }
  }

  zelk_runtime_result* result = NULL;
  const int32_t status = zelk_runtime_execute_v1(request, length, token, &result);
  if (watching) pthread_join(watcher, NULL);
  printf("status %d\n", (int)status);
  if (result != NULL) {
    size_t size = 0;
    const uint8_t* bytes = zelk_runtime_result_bytes(result, &size);
    unsigned char* document = malloc(size + 1);
    if (document == NULL) return 2;
    if (bytes != NULL) memcpy(document, bytes, size);
    const int while_held = held != NULL ? held_below(held) : 0;
    zelk_runtime_result_free(result);
    if (held != NULL) printf("held %d %d\n", while_held, held_below(held));
    fwrite(document, 1, size, stdout);
    free(document);
  }
  zelk_runtime_cancel_free(token);
  free(request);
  return 0;
}

#define RULE(cond, what)                  \
  do {                                    \
    if (!(cond)) {                        \
      printf("abi rule broken: %s\n", what); \
      return 1;                           \
    }                                     \
  } while (0)

static int abi(const char* request_file) {
  size_t length = 0;
  unsigned char* request = read_all(request_file, &length);
  if (request == NULL) return 2;
  RULE(zelk_runtime_abi_version() == 1, "the version is 1");

  zelk_runtime_cancel* token = zelk_runtime_cancel_new();
  RULE(token != NULL, "a token is made");
  zelk_runtime_result* sentinel = (zelk_runtime_result*)&length;
  zelk_runtime_result* out = sentinel;
  RULE(zelk_runtime_execute_v1(request, length, token, NULL) == 1, "a NULL out slot is 1");
  RULE(zelk_runtime_execute_v1(NULL, length, token, &out) == 1 && out == NULL, "a NULL request is 1, slot NULL");
  out = sentinel;
  RULE(zelk_runtime_execute_v1(request, length, NULL, &out) == 1 && out == NULL, "a NULL token is 1, slot NULL");
  out = sentinel;
  RULE(zelk_runtime_execute_v1(request, 0, token, &out) == 1 && out == NULL, "length 0 is 1, slot NULL");
  unsigned char* big = calloc(16385, 1);
  RULE(big != NULL, "memory");
  memset(big, ' ', 16385);
  out = sentinel;
  RULE(zelk_runtime_execute_v1(big, 16385, token, &out) == 1 && out == NULL, "length 16385 is 1, slot NULL");
  /* 16384 bytes pass the length rule and are judged as a request: blanks are not one. */
  out = sentinel;
  RULE(zelk_runtime_execute_v1(big, 16384, token, &out) == 1 && out == NULL, "16384 blanks are an invalid request");
  free(big);

  /* A cancelled token: the valid request still answers 0 with a document; an invalid one is 1. */
  zelk_runtime_cancel_request(token);
  zelk_runtime_cancel_request(token);
  RULE(zelk_runtime_execute_v1(request, length, token, &out) == 0 && out != NULL, "a cancelled call answers 0");
  size_t size = 0;
  RULE(zelk_runtime_result_bytes(out, NULL) == NULL, "bytes without a length pointer are NULL");
  RULE(zelk_runtime_result_bytes(NULL, &size) == NULL && size == 0, "bytes of NULL are NULL, length untouched");
  const uint8_t* bytes = zelk_runtime_result_bytes(out, &size);
  RULE(bytes != NULL && size > 0 && memmem(bytes, size, "\"runtime.cancelled\"", 19) != NULL,
       "the document reports the cancellation");
  zelk_runtime_result_free(out);
  const unsigned char invalid[] = "{}";
  out = sentinel;
  RULE(zelk_runtime_execute_v1(invalid, 2, token, &out) == 1 && out == NULL, "an invalid request is 1 whatever the token");

  zelk_runtime_result_free(NULL);
  zelk_runtime_cancel_request(NULL);
  zelk_runtime_cancel_free(NULL);
  zelk_runtime_cancel_free(token);
  free(request);
  printf("abi ok\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "run") == 0) return run(argv[2], argc - 3, argv + 3);
  if (argc == 3 && strcmp(argv[1], "abi") == 0) return abi(argv[2]);
  fprintf(stderr, "usage: zelk_sdk_client run <request file> [--cancelled] [--cancel-on <log> <line>] | abi <request file>\n");
  return 2;
}
