// Bulk transfer: each client's two 150000-byte buffers, filled by a prepare
// request and pulled in chunks of at most 8170 bytes.
#pragma once

#include "comm/r52_cmds.h"

// Fills buf (RLK_TX_BUFFER_SIZE bytes) for a prepare request: sets *size to
// the bytes recorded and *count to the records prepared; 0, or -1 when the
// content cannot be read (the buffer's size is then left as it was).
typedef int (*R52_tx_prepare_t)(const R52_tx_buff_prepare_req* req, uint8_t* buf, uint32_t* size,
                                uint32_t* count);

// Connects the content of a prepare type (record kinds, id lists,
// screenshots) from the subsystem that owns it; 0, or -1 for a type outside
// 1-11.
int R52_tx_register(uint32_t type, R52_tx_prepare_t prepare);

void R52_Proc_TxBuffInfo(const R52_request_t* r);
void R52_Proc_TxBuffPrepare(const R52_request_t* r);
void R52_Proc_TxBuffGet(const R52_request_t* r);
