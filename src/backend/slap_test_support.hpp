#pragma once

// Test code only: records the visit of a SLAP walker and checks it against the walker contract that the
// compute loop relies on.

#include <fmt/format.h>

#include <numeric>
#include <string>
#include <vector>

namespace slap_test {

struct VisitedNode {
    std::vector<int> state;
    int mode;
    int degree;
    long leaf_index;  // -1 for an internal node
};

/// Every node of the walk, in visit order.
template <typename Walker>
std::vector<VisitedNode> record_walk(Walker& walker) {
    std::vector<VisitedNode> nodes;
    while (!walker.complete()) {
        const bool leaf = walker.isOnLeaf();
        nodes.push_back({walker.getState(), walker.getMode(), walker.getDegree(),
                         leaf ? static_cast<long>(walker.getResultIndex()) : -1L});
        walker.computeNextNode();
    }
    return nodes;
}

/// The contract of the compute loop: the state has `degree` photons and at least one in the node's mode;
/// the parent of a node of degree d >= 2 (its state less one photon in its mode) is the node of degree d - 1
/// visited last; leaves are the nodes of degree n. Returns an empty string or the first breach.
inline std::string contract_breach(const std::vector<VisitedNode>& nodes, int n) {
    std::vector<std::vector<int>> last_of_degree(static_cast<std::size_t>(n) + 1);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const VisitedNode& node = nodes[i];
        const int photons = std::accumulate(node.state.begin(), node.state.end(), 0);
        if (photons != node.degree || node.degree < 1 || node.degree > n)
            return fmt::format("node {}: degree {} for {} photons", i, node.degree, photons);
        if (node.state[static_cast<std::size_t>(node.mode)] < 1) return fmt::format("node {}: empty mode", i);
        if ((node.leaf_index >= 0) != (node.degree == n)) return fmt::format("node {}: leaf flag", i);
        if (node.degree >= 2) {
            std::vector<int> parent = node.state;
            --parent[static_cast<std::size_t>(node.mode)];
            if (last_of_degree[static_cast<std::size_t>(node.degree - 1)] != parent)
                return fmt::format("node {}: the last node of degree {} is not its parent", i, node.degree - 1);
        }
        last_of_degree[static_cast<std::size_t>(node.degree)] = node.state;
    }
    return "";
}

}  // namespace slap_test
