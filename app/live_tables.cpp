// The builder thread of live program changes: it waits to be woken, frees the tables the
// streaming thread is done with, and builds what was ordered.
#include "app/live_tables.h"

#include <new>

namespace tessera {

LiveTables::LiveTables() : thread_([this] { run(); }) {}

LiveTables::~LiveTables() {
    quit_.store(true, std::memory_order_release);
    wake();
    thread_.join();
    Tables* tables = nullptr;
    while (ready_.pop(tables)) delete tables;
    while (spent_.pop(tables)) delete tables;
}

bool LiveTables::order(const Engine& engine, int channel, const std::uint8_t* row) {
    Engine::TableOrder order;
    if (!engine.orderTables(channel, row, order) || !orders_.push(order)) return false;
    wake();
    return true;
}

void LiveTables::install(Engine& engine) {
    Tables* tables = nullptr;
    bool freed = false;
    while (ready_.pop(tables)) {
        std::unique_ptr<Tables> held(tables);
        engine.installTables(held);  // held: the channel's earlier tables, or the refused ones
        if (!held) continue;
        // The builder empties the spent ring before each build, so it has room: a set goes
        // into it only for a set the builder made since.
        Tables* done = held.release();
        if (spent_.push(done)) {
            freed = true;
        } else {
            delete done;
        }
    }
    if (freed) wake();
}

void LiveTables::freeSpent() {
    Tables* spent = nullptr;
    while (spent_.pop(spent)) delete spent;
}

void LiveTables::run() {
    while (true) {
        // The exchange reads the latest wake, so every order pushed before it is seen below;
        // one pushed after it leaves the wake set for the next pass.
        wake_.wait(false, std::memory_order_acquire);
        wake_.exchange(false, std::memory_order_acq_rel);
        freeSpent();
        Engine::TableOrder order;
        while (!quit_.load(std::memory_order_acquire) && orders_.pop(order)) {
            freeSpent();
            std::unique_ptr<Tables> tables;
            try {
                tables = Engine::buildTables(order);
            } catch (const std::bad_alloc&) {
                continue;  // no memory for them: the channel keeps its tables
            }
            if (ready_.push(tables.get())) tables.release();
            built_.fetch_add(1, std::memory_order_release);
        }
        if (quit_.load(std::memory_order_acquire)) return;
    }
}

}  // namespace tessera
