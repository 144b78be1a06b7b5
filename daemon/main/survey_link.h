// The survey ring wired to the rest of the daemon: its minutes go to the
// store, its seconds take the GPS fix of the status record, and link
// command 8311 switches the recording.
#pragma once

struct db_alarm_record_t;

// Initialises the ring with its hooks and connects 8311 and the survey's
// voice notes; at start-up, before the measurement starts.
void survey_link_init();
// Ends the ring at shutdown (after the measurement, before the store):
// a recording's partial minute is saved.
void survey_link_shut();
// Copies the last count seconds (at most 240) into an alarm record.
int survey_save_to_alarm(int count, db_alarm_record_t* record);
