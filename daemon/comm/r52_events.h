// Event senders: each builds one frame and hands it to a writer, usually
// broadcast_write with argument 0 (every client whose filter is on).
#pragma once

#include "link/r52_wire.h"

// Any event whose payload record the producer has filled.
int R52_Send_Event(uint16_t code, const void* payload, int len, comm_write_data_t writer, int arg);

int R52_Send_Keyboard_Event(int key, comm_write_data_t writer, int arg);
int R52_Send_Light_Sensor_Event(int intensity, comm_write_data_t writer, int arg);
int R52_Send_Alarm_Event(int alarm_status, comm_write_data_t writer, int arg);
int R52_Send_Progress_Event(int id, int a0, int a1, int a2, int a3, comm_write_data_t writer,
                            int arg);
// Bulk-transfer index reading progress to every client: (1, percent, 0, 0, 0).
int R52_Send_Read_Indices_Progress(int percent);
int R52_Send_Connman_Event(const char* path, const char* name, const char* property,
                           const char* value, comm_write_data_t writer, int arg);
int R52_Send_Cs_Stab_Event(int result, comm_write_data_t writer, int arg);
