// Sound at start-up and the voice-note commands.
//
// Handlers run on the requesting client's command thread and only ask the
// mixer (which the device threads serve within a period) or decode a note
// on that thread. A refused request is answered with an error: the
// recorder or player in use (MIXER_BUSY), or the failure of the file.
#include "main/audio_cmds.h"

#include "comm/broadcast.h"
#include "comm/r52_cmds.h"
#include "comm/r52_events.h"
#include "etc/audio_cmpr.h"
#include "etc/params.h"
#include "etc/sysroot.h"
#include "hw/audio.h"
#include "log/log.h"
#include "math/mixer.h"
#include "store/db.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The label of the amplifier-enable line.
constexpr const char* AMP_ENABLE_LABEL = "AUD_EN";
// A stop takes effect at the recorder's next period; the reply waits for
// it, so the note is complete when the client plays it.
constexpr int STOP_WAIT_MS = 500;

// The reply's error byte for a mixer or decoder result (0 success).
uint8_t error_byte(int rc) { return (uint8_t)rc; }

void R52_Proc_StartRecordAudio(const R52_request_t* r) {
  int id = record_id_get();
  char path[PATH_MAX];
  audio_note_path(path, sizeof path, id, "au");
  int rc = mixer_capture_record(path, MIXER_NOTE_MAX_BYTES);
  uint32_t w = rc == 0 ? (uint32_t)id : 0;
  R52_Reply(r, &w, sizeof w, error_byte(rc));
}

void R52_Proc_StopRecordAudio(const R52_request_t* r) {
  mixer_capture_stop();
  int rc = mixer_capture_wait_idle(STOP_WAIT_MS);
  if (rc != 0) log_error("Recording did not stop in %d ms!\n", STOP_WAIT_MS);
  R52_Reply(r, nullptr, 0, rc == 0 ? 0 : 1);
}

void R52_Proc_PlayAudio(const R52_request_t* r) {
  uint32_t id = R52_payload_as<uint32_t>(r);
  char path[PATH_MAX];
  audio_note_path(path, sizeof path, (int)id, "au");
  R52_Reply(r, nullptr, 0, error_byte(mixer_playback_play(path, 0, MIXER_ID_NOTE)));
}

// Stops what a client plays; the alarm sound belongs to the alarm and ends
// with it.
void R52_Proc_StopAudio(const R52_request_t* r) {
  char id[32];
  mixer_playback_get_id(id, sizeof id);
  if (strcmp(id, MIXER_ID_ALARM) != 0) mixer_playback_stop(id[0] ? id : MIXER_ID_NOTE);
  R52_Reply(r, nullptr, 0);
}

void R52_Proc_PrepareNoteDb(const R52_request_t* r) {
  uint32_t note_id = R52_payload_as<uint32_t>(r);
  int file_note_id = 0;
  int rc = audio_prepare_note((int)note_id, &file_note_id);
  uint32_t w = (uint32_t)file_note_id;
  R52_Reply(r, &w, sizeof w, error_byte(rc));
}

} // namespace

void audio_note_path(char* out, int size, int id, const char* suffix) {
  snprintf(out, (size_t)size, "%s_%d.%s", params.hal.note_raw_path, id, suffix);
}

int audio_prepare_note(int note_id, int* file_note_id) {
  int id = record_id_get();
  *file_note_id = id;
  char packed[PATH_MAX], raw[PATH_MAX], packed_path[PATH_MAX], raw_path[PATH_MAX];
  audio_note_path(packed, sizeof packed, id, "db");
  audio_note_path(raw, sizeof raw, id, "au");
  if (sysroot_path(packed, packed_path, sizeof packed_path) != 0 || sysroot_path(raw, raw_path, sizeof raw_path) != 0)
    return -1;
  if (db_save_note_from_table(&db, note_id, packed_path) != 0) return -1;
  int rc = audio_decompress(packed_path, raw_path, 0);
  remove(packed_path);
  return rc;
}

void cb_record_progress_event(int file_pos, int file_size, int sample_freq, int) {
  R52_Send_Progress_Event(R52_PROGRESS_AUDIO, 0, file_pos, file_size, sample_freq, broadcast_write, 0);
}

void cb_playback_progress_event(int file_pos, int file_size, int sample_freq, int) {
  R52_Send_Progress_Event(R52_PROGRESS_AUDIO, 1, file_pos, file_size, sample_freq, broadcast_write, 0);
}

void sound_init() {
  mixer_init(cb_playback_progress_event, cb_record_progress_event);
  audio_init(AMP_ENABLE_LABEL, params.hal.audio_playback_dev, params.hal.audio_capture_dev,
             mixer_playback_fill_buff, &mixer, mixer_capture_fill_buff, &mixer);
  mixer_attach(audio_playback_running(), audio_capture_running());
  db_set_note_compressor(&db, audio_compress);
}

void sound_welcome(int) { mixer_playback_play(params.hal.welcome_snd_path, 0, MIXER_ID_WELCOME); }

void sound_shut() {
  mixer_attach(0, 0);
  audio_shut();
  mixer_shut();
}

void audio_cmds_register() {
  R52_Cmds_Register(R52_CMD_START_RECORD_AUDIO, R52_Proc_StartRecordAudio, 0);
  R52_Cmds_Register(R52_CMD_STOP_RECORD_AUDIO, R52_Proc_StopRecordAudio, 0);
  R52_Cmds_Register(R52_CMD_PLAY_AUDIO, R52_Proc_PlayAudio, 4);
  R52_Cmds_Register(R52_CMD_STOP_AUDIO, R52_Proc_StopAudio, 0);
  R52_Cmds_Register(R52_CMD_PREPARE_NOTE_DB, R52_Proc_PrepareNoteDb, 4);
}
