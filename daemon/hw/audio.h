// The audio device: one ALSA playback stream to the speaker and one capture
// stream from the microphone, each with a thread that moves one period
// (50 ms) at a time through a fill callback (the mixer's).
//
// The playback thread calls its fill for a period, drives the amplifier
// enable line with the fill's result when it changes, and writes the period;
// the capture thread reads a period and hands it to its fill. Each thread
// owns its handle; nothing else touches it until audio_shut has stopped the
// thread.
//
// Device names come from the hal parameters: any ALSA PCM name, or
// "file:PATH", ALSA's file device on the null device, PATH being a daemon
// path resolved under the root (playback writes raw samples there, capture
// reads them from there and hears silence past the end). The file and null
// devices do not run in real time, so for them the threads keep time by the
// clock: playback stays at most one buffer ahead of it, capture never gets
// ahead of it.
#pragma once

#include "etc/thread.h"

struct _snd_pcm;

// Fills (playback) or takes (capture) n 16-bit samples; playback returns the
// amplifier-enable level.
typedef int (*audio_fill_t)(short* buf, int n, void* param);

struct audio_dir_t {
  _snd_pcm* handle; // null while the direction is off
  thread_t thread;
  audio_fill_t fill;
  void* param;
  int period_size; // frames, as the device gives it
  int buffer_size; // frames
  int paced;       // the thread keeps time by the clock
  int capture;
  int running;
};

struct audio_t {
  audio_dir_t playback;
  audio_dir_t capture;
  int enable_gpio; // -1: no amplifier-enable line
  int enable_level;
};

extern audio_t audio;

// The stream calls the threads make, replaceable so tests can inject the
// device's failures (an overrun, a suspended stream, a refused write).
struct audio_io_t {
  long (*writei)(_snd_pcm* pcm, const void* buf, unsigned long frames);
  long (*readi)(_snd_pcm* pcm, void* buf, unsigned long frames);
  int (*prepare)(_snd_pcm* pcm);
  int (*resume)(_snd_pcm* pcm);
};
// nullptr: ALSA's own. Set before audio_init.
void audio_use_io(const audio_io_t* io);

// Looks up the amplifier-enable line by label, opens both devices with the
// same settings and starts a thread for each. Returns 0 even when a
// direction fails: the failure is logged and that direction stays off.
int audio_init(const char* enable_label, const char* playback_device, const char* capture_device,
               audio_fill_t playback_fill, void* playback_param, audio_fill_t capture_fill, void* capture_param);
// Stops the playback thread and closes its device, then the same for capture.
void audio_shut();
// 1 while the direction runs.
int audio_playback_running();
int audio_capture_running();
