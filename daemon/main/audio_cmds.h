// Sound at start-up and on the link: the mixer and the audio device wired
// together, the voice-note commands (record, stop, play, stop playing,
// prepare a stored note) and the audio progress events.
#pragma once

// Starts the mixer and the audio device on the hal's device names and gives
// the store its note compressor.
void sound_init();
// Plays the welcome sound once (the hardware's start-up calls it).
void sound_welcome(int arg);
// Stops the device threads, then closes what the mixer holds.
void sound_shut();

// Connects the voice-note commands to the dispatcher; called at start-up
// before the transports start.
void audio_cmds_register();

// Progress of a recording and of a playback as events to every client.
void cb_record_progress_event(int file_pos, int file_size, int sample_freq, int arg);
void cb_playback_progress_event(int file_pos, int file_size, int sample_freq, int arg);

// The daemon path of note file id with the suffix ("au" raw, "db" packed).
void audio_note_path(char* out, int size, int id, const char* suffix);
// Writes stored note note_id out and decodes it into the raw note file of a
// new id (in *file_note_id): the decoder's result (0, -1, -2).
int audio_prepare_note(int note_id, int* file_note_id);
