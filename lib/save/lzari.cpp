#include "lzari.h"

#include <bit>
#include <cstring>

namespace {

constexpr int32_t WINDOW = 4096;                        // ring buffer size
constexpr int32_t MAX_MATCH = 60;                       // longest match
constexpr int32_t THRESHOLD = 2;                        // a match is longer than this
constexpr int32_t N_CHAR = 256 - THRESHOLD + MAX_MATCH; // bytes and match lengths: 314
constexpr int32_t START = WINDOW - MAX_MATCH;           // where the first byte goes in the window
// The farthest match the coder uses: the window less the look-ahead, as
// the published coder keeps it.
constexpr int32_t MAX_DISTANCE = WINDOW - MAX_MATCH - 1;

// The arithmetic coder works on 17-bit numbers.
constexpr uint32_t PRECISION = 15;
constexpr uint32_t Q1 = 1u << PRECISION;
constexpr uint32_t Q2 = 2 * Q1;
constexpr uint32_t Q3 = 3 * Q1;
constexpr uint32_t Q4 = 4 * Q1;
constexpr uint32_t MAX_CUM = Q1 - 1;

// How far a decoder may read past the end of its input: a stream ends with
// the two bits that settle the last interval, and a decoder reads 17 bits
// ahead, so a sound stream is short of at most 15 bits.
constexpr size_t READ_AHEAD_BYTES = 2;

// The symbols' counts are kept in groups of 16, so that finding a symbol by
// its cumulative count and counting one more are a few short loops of fixed
// length (which vectorise, and take no branch on the data) rather than a
// walk along all 314.
constexpr int32_t GROUP = 16;
constexpr int32_t GROUPS = (N_CHAR + GROUP - 1) / GROUP; // 20

// The adaptive model of the symbols and the fixed model of the distances.
// Symbol 1 is the most frequent: the counts fall from symbol 1 to N_CHAR,
// and the coder's cumulative count of a symbol is the total of the
// symbols after it (the published coder's falling sym_cum table, here
// derived: total - below(sym) - freq(sym)).
struct model {
    uint16_t char_to_sym[N_CHAR];
    uint16_t sym_to_char[N_CHAR + 1];
    uint16_t sym_freq[N_CHAR + 1];
    uint32_t total; // of all counts, at most MAX_CUM
    // The first symbol of each run of equal counts, by the count (valid for
    // the counts some symbol has).
    uint16_t run_start[MAX_CUM + 2];
    // Symbol s is slot s - 1, in group (s - 1) / 16.
    uint16_t group_below[GROUPS];        // counts of every symbol of the lower groups
    uint16_t slot_below[GROUPS * GROUP]; // counts of the lower symbols of the same group
    uint16_t position_cum[WINDOW + 1];
};

// The group sums from the counts. A slot past the last symbol is never
// below any count.
void sum_groups(model *m) {
    uint32_t total = 0;
    for (int32_t g = 0; g < GROUPS; g++) {
        m->group_below[g] = uint16_t(total);
        uint32_t in = 0;
        for (int32_t k = 0; k < GROUP; k++) {
            const int32_t sym = GROUP * g + k + 1;
            m->slot_below[GROUP * g + k] = sym <= N_CHAR ? uint16_t(in) : uint16_t(0x8000);
            if (sym <= N_CHAR) in += m->sym_freq[sym];
        }
        total += in;
    }
    m->total = total;
    for (int32_t sym = N_CHAR; sym >= 1; sym--) m->run_start[m->sym_freq[sym]] = uint16_t(sym);
}

// The counts of all symbols before sym.
inline uint32_t count_below(const model *m, int32_t sym) {
    return uint32_t(m->group_below[(sym - 1) / GROUP]) + m->slot_below[sym - 1];
}

void start_model(model *m) {
    for (int32_t sym = N_CHAR; sym >= 1; sym--) {
        const int32_t ch = sym - 1;
        m->char_to_sym[ch] = uint16_t(sym);
        m->sym_to_char[sym] = uint16_t(ch);
        m->sym_freq[sym] = 1;
    }
    m->sym_freq[0] = 0; // a sentinel: differs from every real frequency
    sum_groups(m);
    // The distance distribution: near matches likelier than far ones.
    m->position_cum[WINDOW] = 0;
    for (int32_t i = WINDOW; i >= 1; i--)
        m->position_cum[i - 1] = uint16_t(m->position_cum[i] + 10000 / (i + 200));
}

// Counts one more of sym: halves every count when the total reaches the
// coder's limit, and moves the symbol in front of those it now outnumbers.
void update_model(model *m, int32_t sym) {
    if (m->total >= MAX_CUM) {
        for (int32_t i = N_CHAR; i > 0; i--) m->sym_freq[i] = uint16_t((m->sym_freq[i] + 1) >> 1);
        sum_groups(m);
    }
    const uint16_t f = m->sym_freq[sym];
    const int32_t i = m->run_start[f];
    // Symbol i takes sym's byte and sym takes i's (nothing changes when
    // they are the same).
    const uint16_t ch_i = m->sym_to_char[i];
    const uint16_t ch_sym = m->sym_to_char[sym];
    m->sym_to_char[i] = ch_sym;
    m->sym_to_char[sym] = ch_i;
    m->char_to_sym[ch_i] = uint16_t(sym);
    m->char_to_sym[ch_sym] = uint16_t(i);
    m->sym_freq[i]++;
    // Symbol i leaves the front of its run for the end of the next.
    m->run_start[f] = uint16_t(i + 1);
    if (m->sym_freq[i - 1] != f + 1) m->run_start[f + 1] = uint16_t(i);
    const int32_t g = (i - 1) / GROUP, k = (i - 1) % GROUP;
    uint16_t *slots = m->slot_below + GROUP * g;
    for (int32_t j = 0; j < GROUP; j++) slots[j] = uint16_t(slots[j] + (j > k ? 1 : 0));
    for (int32_t h = 0; h < GROUPS; h++)
        m->group_below[h] = uint16_t(m->group_below[h] + (h > g ? 1 : 0));
    m->total++;
}

// --- encoding ---

// The 17-bit numbers' mask, and how many leading bits low and high - 1
// share: bits that no later symbol can change.
constexpr uint32_t MASK = Q4 - 1;
inline uint32_t settled_bits(uint32_t low, uint32_t high) {
    const uint32_t diff = (low ^ (high - 1)) & MASK;
    return diff ? uint32_t(std::countl_zero(diff)) - 15 : 17;
}
// low and high after `k` settled bits went out.
inline void shift_out(uint32_t *low, uint32_t *high, uint32_t k) {
    *low = (*low << k) & MASK;
    *high = ((((*high - 1) << k) & MASK) | ((1u << k) - 1)) + 1;
}

// Bits go out most significant first.
struct bit_writer {
    std::vector<uint8_t> *out;
    uint64_t acc = 0; // bits not yet written, in the low `count` bits
    uint32_t count = 0;
    uint32_t pending = 0; // bits of the opposite value owed after the next bit
};

// Puts the low k (at most 32) bits of v.
inline void put_bits(bit_writer *w, uint32_t v, uint32_t k) {
    w->acc = (w->acc << k) | (v & uint32_t((uint64_t(1) << k) - 1));
    w->count += k;
    while (w->count >= 8) {
        w->count -= 8;
        w->out->push_back(uint8_t(w->acc >> w->count));
    }
}

// One settled bit, then the owed bits of the other value.
inline void output(bit_writer *w, uint32_t bit) {
    put_bits(w, bit, 1);
    for (const uint32_t other = bit ? 0 : 0xFFFFFFFF; w->pending > 0;) {
        const uint32_t k = w->pending < 32 ? w->pending : 32;
        put_bits(w, other, k);
        w->pending -= k;
    }
}

struct encoder {
    bit_writer bits;
    uint32_t low = 0, high = Q4;
    model m;
};

// Narrows the interval to [cum_high, cum_low) of total and sends the bits
// that are settled: while low and high agree in their leading bit, that
// bit; while they straddle the middle closely, one more owed bit.
inline void encode_interval(encoder *e, uint32_t cum_high, uint32_t cum_low, uint32_t total) {
    const uint32_t range = e->high - e->low;
    e->high = e->low + range * cum_high / total;
    e->low += range * cum_low / total;
    for (;;) {
        const uint32_t k = settled_bits(e->low, e->high);
        if (k) {
            const uint32_t bits = e->low >> (17 - k);
            output(&e->bits, (bits >> (k - 1)) & 1);
            if (k > 1) put_bits(&e->bits, bits, k - 1);
            shift_out(&e->low, &e->high, k);
        }
        if (e->low >= Q1 && e->high <= Q3) {
            e->bits.pending++;
            e->low = 2 * (e->low - Q1);
            e->high = 2 * (e->high - Q1);
            continue;
        }
        return;
    }
}

void encode_char(encoder *e, int32_t ch) {
    model *m = &e->m;
    const int32_t sym = m->char_to_sym[ch];
    const uint32_t above = m->total - count_below(m, sym); // the counts of sym and after
    encode_interval(e, above, above - m->sym_freq[sym], m->total);
    update_model(m, sym);
}

void encode_position(encoder *e, int32_t position) {
    const uint16_t *cum = e->m.position_cum;
    encode_interval(e, cum[position], cum[position + 1], cum[0]);
}

// Two more bits put the value inside the last interval whatever follows;
// the last byte is filled with zero bits.
void encode_end(encoder *e) {
    e->bits.pending++;
    output(&e->bits, e->low >= Q1 ? 1 : 0);
    if (e->bits.count) put_bits(&e->bits, 0, 8 - e->bits.count);
}

// Longest-match search over the whole text, preceded by the window's
// spaces: hash chains of 3-byte strings.
constexpr uint32_t HASH_BITS = 13;
constexpr int32_t MAX_CHAIN = 48;

inline uint32_t hash3(const uint8_t *p) {
    const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    return (v * 2654435761u) >> (32 - HASH_BITS);
}

} // namespace

void lzari_encode(const uint8_t *in, size_t n, std::vector<uint8_t> *out) {
    if (n == 0) return;
    // The text as the window sees it: START spaces, then the input.
    std::vector<uint8_t> text(size_t(START) + n + 2, 0);
    memset(text.data(), ' ', size_t(START));
    memcpy(text.data() + START, in, n);
    const size_t end = size_t(START) + n;

    static thread_local encoder e;
    e = encoder{};
    e.bits.out = out;
    start_model(&e.m);

    std::vector<int32_t> head(size_t(1) << HASH_BITS, -1);
    std::vector<int32_t> prev(size_t(WINDOW), -1);
    auto insert = [&](size_t p) {
        const uint32_t h = hash3(text.data() + p);
        prev[p & (WINDOW - 1)] = head[h];
        head[h] = int32_t(p);
    };
    // The spaces nearest the text are the ones a match may reach.
    for (size_t p = size_t(START - MAX_DISTANCE); p < size_t(START); p++) insert(p);

    size_t pos = size_t(START);
    while (pos < end) {
        const size_t left = end - pos;
        const int32_t limit = left < size_t(MAX_MATCH) ? int32_t(left) : MAX_MATCH;
        int32_t best = 0, best_distance = 0;
        if (limit > THRESHOLD) {
            int32_t cand = head[hash3(text.data() + pos)];
            for (int32_t chain = 0; cand >= 0 && chain < MAX_CHAIN; chain++) {
                const int32_t distance = int32_t(pos) - cand;
                if (distance > MAX_DISTANCE || distance <= 0) break;
                const uint8_t *a = text.data() + cand;
                const uint8_t *b = text.data() + pos;
                if (a[best] == b[best]) {
                    int32_t len = 0;
                    while (len < limit && a[len] == b[len]) len++;
                    if (len > best) {
                        best = len;
                        best_distance = distance;
                        if (len == limit) break;
                    }
                }
                const int32_t next = prev[size_t(cand) & (WINDOW - 1)];
                if (next >= cand) break; // overwritten: older than the window
                cand = next;
            }
        }
        if (best > THRESHOLD) {
            encode_char(&e, 255 - THRESHOLD + best);
            encode_position(&e, best_distance - 1);
        } else {
            best = 1;
            encode_char(&e, text[pos]);
        }
        for (int32_t k = 0; k < best; k++, pos++) insert(pos);
    }
    encode_end(&e);
}

namespace {

struct decoder {
    const uint8_t *in;
    size_t n;
    size_t at = 0;      // the next byte to take into acc
    uint64_t acc = 0;   // the next bits, from bit 63 down
    uint32_t count = 0; // bits in acc
    uint64_t taken = 0; // bits the coder has taken
    uint32_t low = 0, high = Q4, value = 0;
    model m;
};

// The next k (0 to 17) input bits; past the end the input reads as zero
// bits.
inline uint32_t take_bits(decoder *d, uint32_t k) {
    if (d->count < k) {
        while (d->count <= 56) {
            const uint64_t b = d->at < d->n ? d->in[d->at] : 0;
            d->at++;
            d->acc |= b << (56 - d->count);
            d->count += 8;
        }
    }
    const auto v = uint32_t(d->acc >> 47) >> (17 - k);
    d->acc <<= k;
    d->count -= k;
    d->taken += k;
    return v;
}

// Input bytes the coder has reached (the last one perhaps in part).
inline uint64_t bytes_taken(const decoder *d) {
    return (d->taken + 7) / 8;
}

// Narrows the interval as the encoder did and takes in as many bits as it
// sent. The encoder's loop, one bit at a time, comes to two steps of fixed
// shape: first the k leading bits that low and high - 1 share go out; then,
// while low is 01... and high - 1 is 10... (the interval straddles the
// middle closely), the second bit of each number goes, m times, with the
// top bit kept. After the first step the top bits differ, so the second
// step never settles another bit; k + m is at most 17 because the interval
// is at least 1 wide and ends more than a quarter wide. Taken this way,
// without a loop, no branch depends on the data.
inline void decode_interval(decoder *d, uint32_t cum_high, uint32_t cum_low, uint32_t total) {
    const uint32_t range = d->high - d->low;
    const uint64_t magic = lzari_reciprocal(total);
    uint32_t low = d->low + lzari_divide(range * cum_low, magic);
    uint32_t top = d->low + lzari_divide(range * cum_high, magic) - 1; // high - 1
    const uint32_t k = settled_bits(low, top + 1);
    low = (low << k) & MASK;
    top = ((top << k) & MASK) | ((1u << k) - 1);
    // The run of second bits where low holds 1 and high - 1 holds 0.
    constexpr uint32_t BELOW_TOP = Q2 - 1;
    const uint32_t straddle = (low & ~top & BELOW_TOP) << 16; // bit 15 at bit 31
    const auto m = uint32_t(std::countl_one(straddle));
    const uint32_t bits = take_bits(d, k + m);
    const uint32_t value = ((d->value << k) & MASK) | (bits >> m);
    const uint32_t keep = (1u << m) - 1;
    d->low = (low & Q2) | ((low << m) & BELOW_TOP);
    d->high = ((top & Q2) | ((top << m) & BELOW_TOP) | keep) + 1;
    d->value = (value & Q2) | ((value << m) & BELOW_TOP) | (bits & keep);
}

// Where the value falls among the distances' counts: the first of
// cum[lo..hi] (a falling run whose last count is not above x) that is not
// above x. Without branches on the data, which no predictor could guess.
inline int32_t search_falling(const uint16_t *cum, int32_t lo, int32_t hi, uint32_t x) {
    const uint16_t *first = cum + lo;
    auto n = size_t(hi - lo + 1);
    while (n > 1) {
        const size_t half = n / 2;
        first = first[half - 1] > x ? first + half : first;
        n -= half;
    }
    return int32_t(first - cum) + (*first > x ? 1 : 0);
}

// The scaled place of the value in [low, high) for a total. The value
// always lies in the interval (each step keeps it there), so the product
// stays below 2^32.
inline uint32_t scaled(const decoder *d, uint32_t total) {
    return ((d->value - d->low + 1) * total - 1) / (d->high - d->low);
}

int32_t decode_char(decoder *d) {
    model *m = &d->m;
    // The symbol whose counts hold the value: the last one whose counts
    // below are fewer than t (at least 1: the value lies below the total).
    const auto t = uint16_t(m->total - scaled(d, m->total));
    int32_t g = -1;
    for (int32_t h = 0; h < GROUPS; h++) g += m->group_below[h] < t ? 1 : 0;
    const auto rest = uint16_t(t - m->group_below[g]);
    const uint16_t *slots = m->slot_below + GROUP * g;
    int32_t k = -1;
    for (int32_t j = 0; j < GROUP; j++) k += slots[j] < rest ? 1 : 0;
    const int32_t sym = GROUP * g + k + 1;
    const uint32_t above = m->total - (uint32_t(m->group_below[g]) + slots[k]);
    decode_interval(d, above, above - m->sym_freq[sym], m->total);
    const int32_t ch = m->sym_to_char[sym];
    update_model(m, sym);
    return ch;
}

int32_t decode_position(decoder *d) {
    const uint16_t *cum = d->m.position_cum;
    const int32_t position = search_falling(cum, 1, WINDOW, scaled(d, cum[0])) - 1;
    decode_interval(d, cum[position], cum[position + 1], cum[0]);
    return position;
}

} // namespace

lzari_status lzari_decode(const uint8_t *in, size_t n, size_t size, std::vector<uint8_t> *out,
                          size_t *used) {
    out->clear();
    if (used) *used = 0;
    if (size == 0) return LZARI_OK;
    out->resize(size);
    uint8_t *o = out->data();

    static thread_local decoder d;
    d = decoder{};
    d.in = in;
    d.n = n;
    start_model(&d.m);
    d.value = take_bits(&d, PRECISION + 2);

    uint8_t window[WINDOW];
    memset(window, ' ', sizeof window);
    uint32_t r = START;
    size_t count = 0;
    lzari_status status = LZARI_OK;
    while (count < size) {
        if (bytes_taken(&d) > n + READ_AHEAD_BYTES) {
            status = LZARI_ENDS_EARLY;
            break;
        }
        const int32_t c = decode_char(&d);
        if (c < 256) {
            o[count++] = uint8_t(c);
            window[r] = uint8_t(c);
            r = (r + 1) & (WINDOW - 1);
            continue;
        }
        uint32_t from = (r - uint32_t(decode_position(&d)) - 1) & (WINDOW - 1);
        const auto length = size_t(c - 255 + THRESHOLD);
        if (length > size - count) {
            status = LZARI_TOO_LONG;
            break;
        }
        for (size_t k = 0; k < length; k++) {
            const uint8_t b = window[from];
            from = (from + 1) & (WINDOW - 1);
            o[count++] = b;
            window[r] = b;
            r = (r + 1) & (WINDOW - 1);
        }
    }
    if (bytes_taken(&d) > n + READ_AHEAD_BYTES) status = LZARI_ENDS_EARLY;
    if (used) *used = size_t(bytes_taken(&d) < n ? bytes_taken(&d) : n);
    if (status != LZARI_OK) out->clear();
    return status;
}
