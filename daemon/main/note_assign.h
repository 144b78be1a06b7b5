// Voice notes attached to the current survey second, alarm episode or
// assay (link command 8315): each owner registers how it attaches a note of
// its type, and the reply says whether it could.
#pragma once

#define NOTE_TYPE_SURVEY 1
#define NOTE_TYPE_ALARM 3
#define NOTE_TYPE_ASSAY 5

// attach: 0 when the note is attached, -1 when there is nothing to attach
// it to (the reply then carries error 1).
typedef int (*note_attach_t)(int file_note_id);

// 0, -1 for a type outside 1..7.
int note_assign_register(int type, note_attach_t attach);
// Connects 8315.
void note_assign_cmds_register();
