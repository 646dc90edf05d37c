// make_heights KIND SIDE SEED FILE: writes a benchmark height map as a raw
// input for torvik (kinds: terrain, rough, flat, metres).
#include "terrain.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s terrain|rough|flat|metres SIDE SEED FILE\n", argv[0]);
        return 2;
    }
    char *end;
    unsigned long side = strtoul(argv[2], &end, 10);
    if (*end != '\0' || side < 1 || side > 65536) {
        fprintf(stderr, "%s: SIDE must be 1 to 65536\n", argv[0]);
        return 2;
    }
    std::vector<float> values = make_heights(argv[1], (uint32_t)side, strtoull(argv[3], nullptr, 10));
    if (values.empty()) {
        fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[1]);
        return 2;
    }
    return write_raw(argv[4], values) ? 0 : 1;
}
