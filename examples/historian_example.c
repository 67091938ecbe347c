/* A historian program's first steps with libxolsys: attach to the running
 * history server, find a file set's key file in the shared configuration,
 * and, under the repository's archives lock, insert a record and search it
 * back.  Build it against the installed library:
 *
 *   cc historian_example.c $(pkg-config --cflags --libs xolsys) -o historian_example
 *
 * Run it while xolserver runs, as an account in the historian group:
 *
 *   ./historian_example [POINT-ID]
 *
 * A program that changes key files while backups may run also takes part in
 * them (the README's "Backup, restore and compaction"); this one only adds a
 * record to show the calls. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "xolsys.h"

/* One line: what failed, then the library's text for the status (it ends
 * with a newline).  The texts come from message.txt installed beside the
 * library; a code with no text is shown as its number. */
static void print_status(const char *what, StatusCode status) {
  const char *text = xol_get_message(status);
  if (text == NULL || strncmp(text, "Message Code NOT Found", 22) == 0) {
    fprintf(stderr, "historian_example: %s: status %d\n", what, (int)status);
  } else {
    fprintf(stderr, "historian_example: %s: %s", what, text);
  }
}

int main(int argc, char **argv) {
  const int32_t point = argc > 1 ? (int32_t)strtol(argv[1], NULL, 10) : 4711;

  /* Attach: the message catalogue, the configuration segment, the mutexes. */
  AttachContext context;
  memset(&context, 0, sizeof context);
  StatusCode status = xol_internal_open(&context);
  if (status != 0) {
    const char *instance = getenv("XOL_INSTANCE");
    print_status("cannot attach to the history server", status);
    fprintf(stderr,
            "historian_example: is xolserver running for instance '%s'? Start it, or set "
            "XOL_INSTANCE to the instance it serves.\n",
            instance != NULL && *instance != '\0' ? instance : "default");
    return 1;
  }

  /* The server's default repository and its first file set. */
  const int32_t rep = context.image->header.default_rep;
  if (rep < 0 || rep >= context.image->header.number_reps ||
      context.repositories[rep].record->number_arcs < 1) {
    fprintf(stderr, "historian_example: the default repository has no file set\n");
    xol_internal_close(context.image, &context);
    return 1;
  }
  const RepositoryView *repository = &context.repositories[rep];
  char key_file[300];
  snprintf(key_file, sizeof key_file, "%.*skeys.dat", (int)sizeof repository->file_sets[0].path,
           repository->file_sets[0].path);

  /* The stored path may start with a logical name ($TALX_REPOSITORY_PATH);
   * vyr_openf expands it. */
  const int fd = vyr_openf(key_file, VYR_O_RDWR, 0);
  if (fd < 0) {
    fprintf(stderr, "historian_example: cannot open %s: %s\n", key_file, strerror(errno));
    xol_internal_close(context.image, &context);
    return 1;
  }

  /* The archives lock of the repository orders this program's changes with
   * every other historian process's. */
  int failed = 0;
  status = xolsys_lock_archives(rep);
  if (status != 0) {
    print_status("cannot take the archives lock", status);
    failed = 1;
  } else {
    KeyRecord record;
    memset(&record, 0, sizeof record);
    record.id = point;
    record.start.seconds = (int32_t)time(NULL);
    record.end.seconds = -1; /* an open record: the point's current one */
    KeyRecord found;
    memset(&found, 0, sizeof found);
    if (xol_btree_insert(fd, &record) != 0) {
      fprintf(stderr, "historian_example: the insert into %s failed\n", key_file);
      failed = 1;
    } else if (xol_btree_search(fd, point, &record.start, &found) != SEARCH_FOUND) {
      fprintf(stderr, "historian_example: the record just inserted is not found\n");
      failed = 1;
    } else {
      printf("inserted and found point %d from %d (open) in %s\n", (int)found.id,
             (int)found.start.seconds, key_file);
    }
    xolsys_unlock_archives(rep);
  }

  vyr_closef(fd);
  xol_internal_close(context.image, &context);
  return failed;
}
