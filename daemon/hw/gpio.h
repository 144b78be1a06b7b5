// GPIO lines by number, reached through the device seam. A pin number of -1
// makes every operation a no-op that returns 0.
#pragma once

int gpio_get_no(const char* name);
int gpio_pin_set(int gpio, int value);
int gpio_pin_get(int gpio, int* value);
int gpio_set_edge(int gpio, int rising);
// A descriptor for edge waiting, its pending state consumed; negative on
// failure.
int gpio_open_fd(int gpio);
void gpio_close_fd(int fd);
// Consumes a pending edge: 1 when the line is high afterwards, else 0.
int gpio_irq_clear(int fd);
// Poll events that report an edge on a descriptor of gpio_open_fd.
short gpio_irq_events();
