// The alarms wired to the rest of the daemon: raised levels go to every
// client as the alarm event, episode records to the store with the survey
// history, and the link commands confirm, inhibit and attach notes. An
// inhibition lasts only as long as the client that set it stays connected.
#pragma once

// Initialises the alarms with their hooks and connects 8017, 8018, 8215,
// the alarm's voice notes and the client-leave hook; at start-up, before
// the measurement starts.
void alarm_link_init();
