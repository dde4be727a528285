/*
 * Produces a repeatable stream of kelwrite scenario lines from a seed. Generator keeps a small
 * model of memory ids, live blocks, processes and loaded objects. Each step draws one record kind
 * from a fixed weight table, prints its line and updates the model, so later lines only name
 * things that exist. run() emits the setup lines first, then loops the default step() or, with a
 * live target, steady_step(). Every line goes through out(), which stops at the line budget, and
 * the draws happen in one fixed order per step, which is what keeps a seed's output the same.
 */
#include "tools/kelwrite/synthetic.h"

#include <cstdio>
#include <map>
#include <vector>

namespace kelwrite {
namespace {

// splitmix64: the same numbers for the same seed on every platform and library. Callers draw at
// most one number per expression (or nest the draws): the order in which a compiler evaluates the
// operands of one expression is its own choice, and the mixes are fixtures.
class Random {
  public:
    explicit Random(std::uint64_t seed) : s_(seed) {}
    // Each call advances the state by a constant step and scrambles it with shifts and multiplies,
    // so the nth number depends only on the seed and n.
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

  private:
    std::uint64_t s_;
};

// colour draws for this id come from [0, colors).
struct Group {
    unsigned id;
    unsigned colors;
    // Steady state only: what the id holds, as its release reports it (cut to 32 bits).
    unsigned tot_wf = 0, tot_nf = 0;
};

// size is the requested size, not rounded. loc is the allocating line's location, which in-place
// reallocs and moved frees print again.
struct Block {
    unsigned id, color;
    std::uint64_t addr;
    unsigned size;
    std::string loc;
};

// pid is printed in P, X, s, p and B lines; procs_ holds one entry per running process.
struct Process {
    int pid;
    int depth = 0;  // open 3GL calls
};

// Lower-case hex with a 0x prefix; 4096 prints as 0x1000, and 24 bytes hold any 64-bit value with
// its terminator.
std::string hex(std::uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16, 0 stays 0.
unsigned round8(unsigned n) { return (n + 7u) & ~7u; }

class Generator {
  public:
    // sink is held by reference, so it must outlive the generator; synthesize() keeps it alive for
    // the whole run.
    Generator(std::uint64_t lines, std::uint64_t seed,
              const std::function<void(const std::string&)>& sink, std::uint64_t live)
        : left_(lines), rnd_(seed), sink_(sink), live_target_(live) {}

    // The steady loop uses up every line, so the step() loop after it only runs when live is 0.
    // The first process() call always starts a process, as only process 1 exists then.
    void run() {
        setup();
        if (live_target_) {
            // A fixed set of processes, each with an object, for the whole trace.
            for (int i = 0; i < 3; ++i) process();
            while (left_) steady_step();
        }
        while (left_) step();
    }

  private:
    // Bytes in front of each freeable block: alloc() places the address this far past next_addr_
    // and adds it to the reported size.
    static constexpr unsigned kEntryHeader = 24;
    static constexpr int kLocations = 24;

    // Once the budget is spent, the rest of a multi-line step prints nothing, so the last step may
    // be cut after any of its lines.
    void out(const std::string& line) {
        if (!left_) return;
        --left_;
        sink_(line);
    }
    std::string loc() { return "@" + loc_name(rnd_.below(kLocations)); }
    static std::string loc_name(unsigned k) {
        static const char* files[] = {"ffmain.c", "ffrt.c", "ffsql.c", "ffio.c"};
        return std::string(files[k % 4]) + "@" + std::to_string(100 + 37 * k);
    }
    // The inner draw picks the range: with one chance in 8, bits runs 3 to 16, otherwise 3 to 10.
    // bits 3 gives a size of 1 to 8.
    unsigned size() {
        // Mostly small blocks, a few large ones.
        const unsigned bits = 3 + rnd_.below(rnd_.below(8) == 0 ? 14 : 8);
        return 1 + rnd_.below(1u << bits);
    }
    // cur_ indexes procs_ and only schedule() assigns it.
    Process& current() { return procs_[cur_]; }

    // Ids 2 to 6 get a reserve line (4096, 8192, 16384 or 32768 bytes) and one to four colour
    // lines. Id 1 joins the model with 16 colours but prints no lines. Process 1 then starts with
    // parent 0 and loads its first object.
    void setup() {
        for (unsigned id = 2; id <= 6; ++id) {
            const unsigned colors = 1 + rnd_.below(4);
            groups_.push_back({id, colors});
            out("reserve " + std::to_string(id) + " " + std::to_string(4096u << rnd_.below(4)) +
                " " + std::to_string(colors) + " @" + loc_name(id) + " group " +
                std::to_string(id));
            for (unsigned c = 0; c < colors; ++c)
                out("c " + std::to_string(c) + " colour " + std::to_string(c) + " of " +
                    std::to_string(id));
        }
        groups_.push_back({1, 16});
        procs_.push_back({1});
        out("P 1 0 main session");
        load_object(1);
    }

    // Object ids start at 100 and only rise. Each object has functions 0 to 2, which flow() draws
    // from, and the p line ties it to the process.
    void load_object(int pid) {
        const unsigned obj = next_obj_++;
        out("L " + std::to_string(obj));
        for (int f = 0; f < 3; ++f)
            out("l " + std::to_string(obj) + " " + std::to_string(f) + " fn_" +
                std::to_string(obj) + "_" + std::to_string(f));
        out("p " + std::to_string(pid) + " " + std::to_string(obj));
        objects_.push_back(obj);
    }

    // realloc_of 0 prints "(nil)"; a moved realloc passes the old address. With next_addr_
    // 0x10000000 and n 13, the block sits at 0x10000018 with reported size 40, and next_addr_
    // moves 56 bytes: 16 rounded, 24 header, 16 gap.
    void alloc(std::uint64_t realloc_of) {
        const Group& g = groups_[rnd_.below(static_cast<unsigned>(groups_.size()))];
        const unsigned color = rnd_.below(g.colors);
        const unsigned n = size();
        const std::uint64_t addr = next_addr_ + kEntryHeader;
        next_addr_ += round8(n) + kEntryHeader + 16;
        const std::string l = loc();
        out("a " + std::to_string(g.id) + " " + std::to_string(color) + " " + hex(addr) + " " +
            (realloc_of ? hex(realloc_of) : "(nil)") + " " + std::to_string(n) + " " +
            std::to_string(round8(n) + kEntryHeader) + " " + l);
        live_.push_back({g.id, color, addr, n, l});
        // Only the steady state keeps this sum, in rounded size plus header, the unit
        // release_group() prints.
        if (live_target_) group(g.id).tot_wf += round8(n) + kEntryHeader;
    }

    void free_one() {
        // With nothing live the free becomes an allocation, so the step still yields a line.
        if (live_.empty()) return alloc(0);
        const std::size_t i = rnd_.below(static_cast<unsigned>(live_.size()));
        const Block b = live_[i];
        // Swap with the last entry and pop: live_ order changes, which steers later picks but
        // stays the same for a seed.
        live_[i] = live_.back();
        live_.pop_back();
        out("f " + std::to_string(b.id) + " " + std::to_string(b.color) + " " + hex(b.addr) + " " +
            loc());
        if (live_target_) group(b.id).tot_wf -= round8(b.size) + kEntryHeader;
    }

    void realloc_one() {
        if (live_.empty()) return alloc(0);
        const std::size_t i = rnd_.below(static_cast<unsigned>(live_.size()));
        // One chance in two the block moves: the new block's line names the old address, then the
        // old block is freed with its original location.
        if (rnd_.below(2)) {  // moves: a new block, then the old one freed
            const Block b = live_[i];
            live_[i] = live_.back();
            live_.pop_back();
            alloc(b.addr);
            out("f " + std::to_string(b.id) + " " + std::to_string(b.color) + " " + hex(b.addr) +
                " " + b.loc);
            return;
        }
        Block& b = live_[i];
        const unsigned n = 1 + rnd_.below(b.size);  // shrinks in place
        // Shrinking 100 bytes (104 rounded) to 50 (56 rounded) frees 48 ≥ 32, so the remainder is
        // reported at addr + 56 + 24.
        const bool split = round8(b.size) - round8(n) >= 32;
        out("r " + std::to_string(b.id) + " " + std::to_string(b.color) + " " + hex(b.addr) + " " +
            (split ? hex(b.addr + round8(n) + kEntryHeader) : "(nil)") + " " + std::to_string(n) +
            " " + std::to_string(round8(n) + kEntryHeader) + " " + b.loc);
        b.size = n;
    }

    // Linear search by id; every Block id comes from groups_, which only grows, so the shown
    // callers find their entry.
    Group& group(unsigned id) {
        for (Group& g : groups_)
            if (g.id == id) return g;
        return groups_.front();
    }

    // The steady state: allocations and frees hold the live count near the target; no process,
    // object or query id is added after the start. Heap, flow, query, marker and symbol records
    // come as in the default mix.
    void steady_step() {
        // Weights per 1000: 520 hold the live count, 60 no-free blocks, 50 mostly reallocs, 160
        // flow, 50 hshell, 40 queries, 10 markers, 35 schedules, 10 native figures, 50 symbols, 15
        // special calls.
        const unsigned r = rnd_.below(1000);
        // Below the target it allocates, otherwise it frees. With a target of 1000 and 999 live,
        // the next such draw allocates.
        if (r < 520) return live_.size() < live_target_ ? alloc(0) : free_one();
        if (r < 580) return steady_nofree();
        if (r < 628) return steady_realloc();
        // Two draws in 1000 land here, and only one in 20 of those releases a whole id.
        if (r < 630) return rnd_.below(20) ? steady_realloc() : release_group();
        if (r < 790) return flow();
        if (r < 840) return hshell();
        if (r < 880) return query();
        if (r < 890) return out("marker phase " + std::to_string(next_marker_++));
        // Switches only among existing processes; none start or end in the steady state.
        if (r < 925) return schedule(rnd_.below(static_cast<unsigned>(procs_.size())));
        if (r < 935) return native_figures();
        if (r < 985) return symbols();
        special();
    }

    void steady_nofree() { nofree(true); }

    // A block without free; the steady state also keeps the id's sum.
    void nofree(bool count) {
        Group& g = groups_[rnd_.below(static_cast<unsigned>(groups_.size()))];
        const unsigned n = size();
        // No header here: the address is next_addr_ itself, the printed size is the rounded one,
        // and a 16-byte gap follows.
        const std::uint64_t addr = next_addr_;
        next_addr_ += round8(n) + 16;
        if (count) g.tot_nf += round8(n);
        const std::string l = loc();
        const unsigned color = rnd_.below(g.colors);
        out("n " + std::to_string(g.id) + " " + std::to_string(color) + " " + hex(addr) + " " +
            std::to_string(n) + " " + std::to_string(round8(n)) + " " + l);
    }

    // Each figure is its own statement, to keep the draw order fixed. total is used plus up to
    // 2^20, so it is never below used.
    void native_figures() {
        const unsigned used = rnd_.below(1u << 24);
        const unsigned free_blocks = rnd_.below(1u << 16);
        const unsigned total = used + rnd_.below(1u << 20);
        out("M " + std::to_string(total) + " " + std::to_string(used) + " " +
            std::to_string(free_blocks));
    }

    void special() {
        // The name is drawn before the slot, independently of it.
        const unsigned name = rnd_.below(8);
        // Calls of number 0 reach special function 0: each new one would take arcs of its own,
        // which the process keeps for its rows at the end, so the steady state leaves it alone.
        const unsigned slot = live_target_ ? 1 + rnd_.below(7) : rnd_.below(8);
        out("B " + std::to_string(current().pid) + " " + std::to_string(slot) + " special_" +
            std::to_string(name));
    }

    // In place only, so the group sums stay exact: grows and shrinks.
    void steady_realloc() {
        if (live_.empty()) return alloc(0);
        Block& b = live_[rnd_.below(static_cast<unsigned>(live_.size()))];
        // n runs from 1 to twice the old size, so the block may grow or shrink.
        const unsigned n = 1 + rnd_.below(2 * b.size);
        Group& g = group(b.id);
        // Unsigned arithmetic wraps, so a shrink lowers the sum exactly modulo 2^32. A size of 10
        // (16 rounded) shrunk to 3 (8 rounded) adds 8 − 16, taking 8 off.
        g.tot_wf += round8(n) - round8(b.size);
        out("r " + std::to_string(b.id) + " " + std::to_string(b.color) + " " + hex(b.addr) +
            " (nil) " + std::to_string(n) + " " + std::to_string(round8(n) + kEntryHeader) + " " +
            b.loc);
        b.size = n;
    }

    // A whole id released (F) or reset (Z), with the sums the allocator would report; the id
    // stays in use afterwards.
    void release_group() {
        Group& g = groups_[rnd_.below(static_cast<unsigned>(groups_.size()))];
        const std::string l = loc();
        // Three times in four the id is reset (Z), otherwise freed (F).
        const bool reset = rnd_.below(4) != 0;
        out(std::string(reset ? "Z " : "F ") + std::to_string(g.id) + " " + l + " " +
            std::to_string(g.tot_wf) + " " + std::to_string(g.tot_nf));
        // The id's live blocks leave the model without f lines, as the release ends them all;
        // later frees and reallocs cannot pick them.
        g.tot_wf = g.tot_nf = 0;
        for (std::size_t i = 0; i < live_.size();) {
            if (live_[i].id == g.id) {
                live_[i] = live_.back();
                live_.pop_back();
            } else {
                ++i;
            }
        }
    }

    void flow() {
        Process& p = current();
        // An open call closes when depth reaches 12, otherwise one time in two, so depth stays
        // within 0 to 12.
        if (p.depth > 0 && (p.depth >= 12 || rnd_.below(2))) {
            out("O");
            --p.depth;
            return;
        }
        const unsigned a = objects_[rnd_.below(static_cast<unsigned>(objects_.size()))];
        const unsigned b = objects_[rnd_.below(static_cast<unsigned>(objects_.size()))];
        // fb is drawn before fa. Swapping these draws would change every later number for a seed.
        const unsigned fb = rnd_.below(3);
        const unsigned fa = rnd_.below(3);
        out("I " + std::to_string(a) + " " + std::to_string(fa) + " " + std::to_string(b) + " " +
            std::to_string(fb));
        ++p.depth;
    }

    void hshell() {
        // The i and o lines share object, function pair and numbers, so each call opens and closes
        // on one line pair.
        const std::string obj =
            std::to_string(objects_[rnd_.below(static_cast<unsigned>(objects_.size()))]);
        const unsigned fn = rnd_.below(40);
        const std::string fns = std::to_string(rnd_.below(3)) + " " + std::to_string(fn);
        out("i " + obj + " " + fns + " " + hex(0x500000 + 16 * rnd_.below(4096)) + " arg1, arg2");
        out("o " + obj + " " + fns + " ret");
    }

    void query() {
        // Steady ids cycle through 1 to 64; the default mix gives each query a new id.
        const int qid = live_target_ ? 1 + static_cast<int>(rnd_.below(64)) : next_qid_++;
        static const char* texts[] = {"select * from customer where id = ?",
                                      "update stock set qty = qty - 1 where item = ?",
                                      "insert into log values (?, ?, ?)"};
        const char* text = texts[rnd_.below(3)];
        // Operation types are letters (prepare, b, c, execute), given as their byte values.
        static const char types[] = {'p', 'b', 'c', 'e'};
        const unsigned type = static_cast<unsigned char>(types[rnd_.below(4)]);
        out("Q " + std::to_string(qid) + " " + std::to_string(type) + " " + text);
        // Three times in four the second field is 0, otherwise the query's own id.
        out("q " + std::to_string(qid) + " " + std::to_string(rnd_.below(4) ? 0 : qid));
    }

    void process() {
        // Only the newest process ends, so procs_ stays a stack; its open calls are closed with O
        // lines before X.
        if (procs_.size() > 1 && rnd_.below(2)) {  // the newest ends
            schedule(procs_.size() - 1);
            while (current().depth) {
                out("O");
                --current().depth;
            }
            out("X " + std::to_string(current().pid));
            procs_.pop_back();
            schedule(0);
            return;
        }
        // A new process takes the current one as parent, becomes current and loads an object of
        // its own.
        const int pid = next_pid_++;
        out("P " + std::to_string(pid) + " " + std::to_string(current().pid) + " session " +
            std::to_string(pid));
        procs_.push_back({pid});
        schedule(procs_.size() - 1);
        load_object(pid);
    }

    void schedule(std::size_t to) {
        // No line when the target is already current.
        if (to == cur_) return;
        out("s " + std::to_string(procs_[cur_].pid) + " " + std::to_string(procs_[to].pid));
        cur_ = to;
    }

    void symbols() {
        const std::string sym = hex(0x600000 + 32 * rnd_.below(1024));
        // The four symbol record kinds are equally likely.
        switch (rnd_.below(4)) {
            case 0: {
                const unsigned var = rnd_.below(100);
                const unsigned n = size();
                out("y " + sym + " " + std::to_string(rnd_.below(4)) + " " + std::to_string(n) +
                    " var" + std::to_string(var));
                break;
            }
            case 1:
                out("D " + sym + " 2 " + std::to_string(1 + rnd_.below(10)) + " 4 0 0");
                break;
            case 2:
                out("Y " + sym + " dd_type_" + std::to_string(rnd_.below(10)));
                break;
            default: {
                const unsigned second = rnd_.below(8);
                out("d " + sym + " " + std::to_string(rnd_.below(500)) + " " +
                    std::to_string(second));
            }
        }
    }

    // Weights per 1000: 300 alloc, 220 free, 60 no-free, 50 realloc, 160 flow, 50 hshell, 40
    // query, 10 marker, 15 process start or end, 10 object load, 10 heap growth, 10 native
    // figures, 50 symbols, 8 schedule, 7 special.
    void step() {
        const unsigned r = rnd_.below(1000);
        if (r < 300) return alloc(0);
        if (r < 520) return free_one();
        if (r < 580) return nofree(false);
        if (r < 630) return realloc_one();
        if (r < 790) return flow();
        if (r < 840) return hshell();
        if (r < 880) return query();
        if (r < 890) return out("marker phase " + std::to_string(next_marker_++));
        if (r < 905) return process();
        if (r < 915) return load_object(current().pid);
        if (r < 925) {
            // Heap growth of 64, 128 or 256 KiB at heap_top_, which then moves up by that much.
            const unsigned n = 65536u << rnd_.below(3);
            out("S " + hex(heap_top_) + " " + std::to_string(n));
            heap_top_ += n;
            return;
        }
        if (r < 935) return native_figures();
        if (r < 985) return symbols();
        if (r < 993) return schedule(rnd_.below(static_cast<unsigned>(procs_.size())));
        special();
    }

    // Lines still to hand to the sink; out() counts it down.
    std::uint64_t left_;
    Random rnd_;
    const std::function<void(const std::string&)>& sink_;
    std::vector<Group> groups_;
    std::vector<Block> live_;
    std::vector<Process> procs_;
    std::vector<unsigned> objects_;
    std::size_t cur_ = 0;
    // Block addresses only rise, so no two blocks in a trace share an address.
    std::uint64_t next_addr_ = 0x10000000;
    std::uint64_t heap_top_ = 0x10000000;
    unsigned next_obj_ = 100;
    int next_pid_ = 2;
    int next_qid_ = 1;
    int next_marker_ = 1;
    // 0 selects the default mix.
    std::uint64_t live_target_ = 0;
};

}  // namespace

// The generator lives only for this call, so every call starts again from the seed.
void synthesize(std::uint64_t lines, std::uint64_t seed,
                const std::function<void(const std::string&)>& sink, std::uint64_t live) {
    Generator(lines, seed, sink, live).run();
}

}  // namespace kelwrite
