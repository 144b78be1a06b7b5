// The assay: a sample spectrum accumulated for the active calibration
// method's measuring time, evaluated by least squares against the method's
// etalons every 30 seconds and at the end, the results broadcast and, on
// request, stored as an assay record.
//
// Threads: the start command reads the calibration from the store on the
// client's command thread and hands it over, whole, under the pipeline's
// command lock; the acquisition thread takes it at the start of its next
// second, so it never waits for the store. The acquisition thread owns the
// accumulators and the working set; at each evaluation it publishes a
// snapshot (results, the spectra they came from, dose and dose rate) under
// snap_lock, and store, resend and note work on that snapshot only, so a
// stored record is always one evaluation's consistent whole.
#pragma once

#include "math/lsq.h"
#include "math/sample.h"
#include "math/spectrum.h"
#include "store/db_records.h"

#include <atomic>
#include <mutex>

// Seconds between evaluations.
#define ASSAY_EVAL_PERIOD 30
// Measuring time without a calibration method.
#define ASSAY_DEFAULT_SECONDS 300

// What an assay is evaluated against: the sample's set-up and the method's
// etalons and background, with the measuring time and the start's identity.
struct assay_calib_t {
  sample_t sample;
  etalons_t etalons;
  background_t bg;
  int tot_sec;
  int timestamp;
  db_gps_data_t gps;
};

// One evaluation, whole.
struct assay_snapshot_t {
  int valid;     // evaluated at least once
  int timestamp; // of the assay's start; 0: no assay yet
  int sec, tot_sec;
  float dose, dr; // Gy, Gy/h
  sample_t sample;
  spectrum_t acc[2];
  db_gps_data_t gps;
  int overwrite; // stored once: a further store replaces the record
  int save_note; // voice-note file attached (0: none)
};

struct assay_t {
  std::atomic<int> request; // SPECT_REQ_*, under the command lock
  std::atomic<int> active;  // running, or a start waiting
  assay_calib_t* staged;    // under the command lock
  // acquisition thread
  int running;
  int sec, tot_sec;
  spectrum_t acc[2];
  assay_calib_t* work;
  int evaluations;
  // published
  std::mutex snap_lock;
  assay_snapshot_t snap;
  std::mutex store_lock; // one store at a time, so overwrite is decided once
};

extern assay_t assay;

// Back to no assay (the record is usable without it: commands may come
// before start-up has run it).
void assay_init(assay_t* a);
void assay_shut(assay_t* a);
// Loads the active method and starts (or restarts) the assay. 0; -1 when
// the calibration cannot be used (logged); -2 when refused because Cs
// stabilisation runs.
int assay_start(assay_t* a);
void assay_stop(assay_t* a);
int assay_is_active(const assay_t* a);
// Stores the last evaluation: 0 queued, 1 nothing to store or the store
// refused it.
int assay_store(assay_t* a);
// Broadcasts the last evaluation's results.
void assay_send_results(assay_t* a);
// Attaches a voice note to the current assay: 0, or -1 without an assay.
int assay_add_note(assay_t* a, int file_id);
// Reads calibration method m (0: none) into c; 0, or -1 (logged) when the
// store cannot be read or the method lacks a spectrum it needs.
int assay_load_calib(assay_calib_t* c, int m);
// The record a store writes from a snapshot.
void assay_make_record(const assay_snapshot_t* s, db_assay_record_t* r);
// One second (acquisition thread).
void assay_step(assay_t* a, const spectrum_t* spect1024, const spectrum_t* spect256);
