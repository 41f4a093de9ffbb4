// The fixture of the tests that build a card image in their folder: the
// image and the simulator's stats file named there, and a card to build.
#pragma once

#include <string>

#include "cardbuild.h"
#include "testdir.h"

class CardTest : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats");
    card_image card;

    void SetUp() override { card_init(&card); }

    // Builds root onto the card and writes the image; root as built (its
    // nodes' clusters filled in).
    card_node build(card_node root) {
        card_build(&card, root);
        card_finish(&card);
        EXPECT_TRUE(card_write(&card, image));
        return root;
    }
};
