// The reduction of a report chart's series, shared by the report read from a database and the
// report streamed from trace sets so that both draw the same points: per pixel column the rows
// where the layers' total is lowest and highest, and the layers of the largest keys. Holds one
// or two points per column and one value per key; depends on report.h and report_text.h.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/report.h"
#include "db/report_text.h"

namespace kel::db::series {

// Keeps, per pixel column, the rows where the layers' total is lowest and highest, so a line
// through both shows every swing a full series would show at that width.
class Reducer {
public:
    Reducer(int columns, i64 first, i64 last, std::size_t layers)
        : first_(first), span_(std::max<i64>(1, last - first + 1)), layers_(layers),
          cols_(static_cast<std::size_t>(columns)) {}

    void add(i64 rec, std::string_view time, const std::vector<i64>& values) {
        add(rec, [time] { return time; }, values);
    }
    // time() gives the row's time, asked for only when the row is kept.
    template <class Time>
    void add(i64 rec, Time&& time, const std::vector<i64>& values) {
        i64 total = 0;
        for (i64 v : values) total += v;
        const auto c = static_cast<std::size_t>(
            std::clamp<i64>((rec - first_) * static_cast<i64>(cols_.size()) / span_, 0,
                            static_cast<i64>(cols_.size()) - 1));
        Col& col = cols_[c];
        const bool first = !col.lo.set;
        if (first || total < col.lo.total) col.lo.take(rec, time(), total, values);
        if (first || total > col.hi.total) col.hi.take(rec, time(), total, values);
    }

    void finish(Chart& chart) const {
        for (const Col& c : cols_) {
            if (!c.lo.set) continue;
            const Point* a = &c.lo;
            const Point* b = &c.hi;
            if (b->rec < a->rec) std::swap(a, b);
            put(chart, *a);
            if (b != a && (b->rec != a->rec || b->values != a->values)) put(chart, *b);
        }
        (void)layers_;
    }

private:
    struct Point {
        bool set = false;
        i64 rec = 0, total = 0;
        std::string time;
        std::vector<i64> values;
        void take(i64 r, std::string_view t, i64 sum, const std::vector<i64>& v) {
            set = true;
            rec = r;
            total = sum;
            time.assign(t.substr(0, kTextBytes));
            values = v;
        }
    };
    struct Col {
        Point lo, hi;
    };
    static void put(Chart& chart, const Point& p) {
        chart.x.push_back(p.rec);
        chart.time.push_back(p.time);
        chart.y.push_back(p.values);
    }
    i64 first_, span_;
    std::size_t layers_;
    std::vector<Col> cols_;
};

inline constexpr std::size_t max_layers = 8;  // the largest keys get a layer each, the rest is "other"

// Current value per key, summed into the layer of the key.
template <class Key>
class Layers {
public:
    // keys by their maximum, largest first
    void choose(const std::map<Key, i64>& maxima, const std::function<std::string(const Key&)>& name,
                Chart& chart) {
        std::vector<std::pair<i64, Key>> order;
        for (const auto& [k, m] : maxima)
            if (m > 0) order.push_back({-m, k});
        std::sort(order.begin(), order.end());
        for (std::size_t n = 0; n < order.size() && n < max_layers; ++n) {
            layer_[order[n].second] = n;
            chart.layers.push_back(name(order[n].second));
        }
        other_ = chart.layers.size();
        if (order.size() > max_layers) chart.layers.push_back("other");
        values.assign(chart.layers.size(), 0);
    }
    void set(const Key& k, i64 v) {
        // Rows mostly repeat the key of the row before: it is looked up only when it changes.
        if (last_ == nullptr || !(last_key_ == k)) {
            const auto [it, added] = current_.try_emplace(k);
            if (added) {
                const auto l = layer_.find(k);
                it->second.layer = l == layer_.end() ? other_ : l->second;
            }
            last_ = &it->second;
            last_key_ = k;
        }
        put(*last_, v);
    }
    template <class F>
    void zero_if(F pred) {
        for (auto& [k, c] : current_)
            if (c.value != 0 && pred(k)) put(c, 0);
    }
    std::vector<i64> values;

private:
    struct Current {
        i64 value = 0;
        std::size_t layer = 0;
    };
    void put(Current& c, i64 v) {
        if (c.layer < values.size()) values[c.layer] += v - c.value;
        c.value = v;
    }
    std::map<Key, std::size_t> layer_;
    std::size_t other_ = 0;
    std::map<Key, Current> current_;
    Key last_key_{};
    Current* last_ = nullptr;
};

// The page marks at most this many of a trace set's markers on its charts: with more, an even
// sample of them, the first and the last included. The sample's n-th of `count` markers.
inline constexpr std::size_t kChartMarkers = 60;
inline std::size_t marker_sample(std::size_t n, std::size_t count) {
    const std::size_t shown = std::min(count, kChartMarkers);
    return shown < 2 ? n : n * (count - 1) / (shown - 1);
}

}  // namespace kel::db::series
