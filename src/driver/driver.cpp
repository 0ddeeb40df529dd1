// Placeholder until the run sequence lands.
#include "driver/driver.h"

RunSettings run_settings;

int run_main(int, char **) {
    return 0;
}
