/*
 * Copies a running server's repositories and file sets out of its image into plain structs,
 * attaching first and staying attached until the return, so that each read of the image falls
 * inside the attachment and the caller can use the result after the detach.
 */
#include "python/src/configuration.h"

#include "python/src/instance_scope.h"
#include "tools/support/server_image.h"
#include "tools/support/tool_support.h"

namespace xolpy {

Configuration read_configuration(const std::optional<std::string>& instance) {
  Attached attached(instance);
  const AttachContext& context = attached.context();
  Configuration config;
  config.instance = attached.instance();
  config.default_repository = context.image->header.default_rep;
  const xoltool::ServerWords words = xoltool::read_server_words(context.image);
  // Without the expected magic the pid word is not used, and server_pid keeps its 0.
  if (words.magic == xoltool::kServerMagic) config.server_pid = words.pid;
  for (int32_t r = 0; r < context.image->header.number_reps; ++r) {
    const RepositoryView& view = context.repositories[r];
    RepositoryInfo repository;
    repository.number = r;
    repository.record = xoltool::read_record(view);
    for (int32_t a = 0; a < repository.record.number_arcs; ++a) {
      // The reader counts arcs from 0 and the number given out from 1: arc 0 becomes file set 1.
      const FileSetRecord record = xoltool::read_file_set(view, a);
      FileSetInfo file_set;
      file_set.number = a + 1;
      file_set.path = xoltool::field_text(record.path, sizeof record.path);
      file_set.key_file = xoltool::native_path(xoltool::key_file_path(record));
      file_set.status = record.status;
      file_set.t1 = record.t1;
      file_set.t2 = record.t2;
      file_set.size = record.size;
      repository.file_sets.push_back(file_set);
    }
    config.repositories.push_back(repository);
  }
  return config;
}

}  // namespace xolpy
