// The fixtures' empty card for the writer's benchmark.
#include <cstdlib>
#include <vector>

#include "cardbuild.h"

std::vector<uint8_t> bench_empty_card() {
    card_image card;
    card_node root;
    if (!card_preset("empty", &card, &root)) abort();
    return card.bytes;
}
