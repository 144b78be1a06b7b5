// Voice notes attached by link command 8315.
#include "main/note_assign.h"

#include "comm/r52_cmds.h"
#include "etc/params.h"
#include "etc/sysroot.h"
#include "log/log.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int NOTE_TYPES = 8;

struct note_assign_t {
  std::atomic<note_attach_t> attach[NOTE_TYPES];
};

note_assign_t note_assign;

// The recorded note must be there: a record pointing at a note that was
// never recorded would promise what the store cannot keep.
bool raw_note_exists(int id) {
  char name[PATH_MAX], path[PATH_MAX];
  snprintf(name, sizeof name, "%s_%d.au", params.hal.note_raw_path, id);
  return sysroot_path(name, path, sizeof path) == 0 && access(path, R_OK) == 0;
}

void R52_Proc_AssignNote(const R52_request_t* r) {
  R52_note_info info = R52_payload_as<R52_note_info>(r);
  int id = (int)info.file_note_id;
  note_attach_t attach = info.type < NOTE_TYPES ? note_assign.attach[info.type].load() : nullptr;
  int rc = -1;
  if (!attach)
    log_error("Note %d: no record of type %u takes notes\n", id, info.type);
  else if (id <= 0 || !raw_note_exists(id))
    log_error("Note %d: no such recorded note\n", id);
  else if ((rc = attach(id)) != 0)
    log_error("Note %d: nothing of type %u to attach it to\n", id, info.type);
  R52_Reply(r, nullptr, 0, rc == 0 ? 0 : 1);
}

} // namespace

int note_assign_register(int type, note_attach_t attach) {
  if (type < 1 || type >= NOTE_TYPES) return -1;
  note_assign.attach[type] = attach;
  return 0;
}

void note_assign_cmds_register() {
  R52_Cmds_Register(R52_CMD_ASSIGN_NOTE, R52_Proc_AssignNote, sizeof(R52_note_info));
}
