// Products in solver contracts: the solvers that can handle a product, the
// product names the contracts know, and a product's domain and description.
#include "case.hpp"

namespace torvel::solver::cases {

namespace {

// Works on whatever supports Python's `in`; a failing comparison is rethrown instead of counting
// as absent.
bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A contract's scope is kept as the contract gave it; a scope that is not a
// mapping, or a `products` in it that is not a list, counts as absent, so one
// malformed contract breaks no product query (and names no product by chance,
// as membership in a text would).
py::object scope_of(py::handle record) {
    py::object scope = get(record, "scope", py::dict());
    return is_dict(scope) ? scope : py::dict();
}

// The result is a list in all cases, so callers can iterate it and test membership without checks.
// A tuple counts as absent too, since only lists pass.
py::object scope_products(py::handle record) {
    py::object listed = get(scope_of(record), "products", py::list());
    return PyList_Check(listed.ptr()) ? listed : py::list();
}

// Builds the row for one solver. Its domain is the one this contract's `products` entry declares
// for the product, not the solver's own domain, and stays "" when there is no such entry.
py::dict summary(py::handle alias, py::handle record, py::handle product_name) {
    py::object scope = scope_of(record);
    py::object domain = py::str("");
    py::object products = get(record, "products");
    if (truthy(products) && is_dict(products)) {
        py::object entry = products.attr("get")(product_name);
        if (truthy(entry) && is_dict(entry)) {
            py::object declared = entry.attr("get")("domain");
            if (truthy(declared)) domain = declared;
        }
    }
    py::dict row;
    row["alias"] = alias;
    // `name` and `kind` are read by plain indexing and so must be present in the record; the
    // optional fields go through get with a default.
    row["name"] = record[py::str("name")];
    row["domain"] = domain;
    row["kind"] = record[py::str("kind")];
    row["differentiable"] = get(record, "differentiable", py::bool_(false));
    row["sub_components"] = get(scope, "sub_components", py::list());
    row["gpu"] = get(record, "gpu", py::bool_(false));
    row["description"] = get(record, "description", py::str(""));
    return row;
}

}  // namespace

// A solver matches in one of two ways: its scope names the product, or its scope is open (no
// products, or just "*") and its domain equals the one in the product's own file. The rows keep
// the registry's order.
py::object get_solvers_for_product(py::object product_name) {
    QueryScope scope;  // one lookup per alias for the whole query
    require_str(product_name, "product_name");
    py::object load_product = import_attr("torvel_platform.core.product_stage", "load_product");
    py::object products_dir = import_attr("torvel_platform.core.workspace", "products_dir");

    // Stays "" when the product has no file or its file declares no domain; matching by domain is
    // then off and only solvers naming the product are found.
    py::object own_domain = py::str("");
    py::object file = products_dir().attr("joinpath")(product_name, product_name + py::str(".usda"));
    if (truthy(file.attr("is_file")())) {
        py::object spec = load_product(py::str(file));
        py::object declared = spec.attr("get")("domain");
        if (truthy(declared)) own_domain = declared;
    }

    py::list rows;
    py::object enriched = reg("_all_enriched")();
    for (py::handle item : enriched.attr("items")()) {
        py::object alias = item[py::int_(0)];
        py::object record = item[py::int_(1)];
        py::object listed = scope_products(record);
        bool match = contains(listed, product_name);
        if (!match) {
            py::list star;
            star.append("*");
            // Only a list equal to ["*"] is a wildcard; ["*", "wing"] is treated as a list of
            // names. The own_domain test is essential: without it, "" would equal the "" default
            // of a solver with no domain and match it to a product whose domain is unknown.
            if ((!truthy(listed) || listed.equal(star)) && truthy(own_domain))
                match = own_domain.equal(get(record, "domain", py::str("")));
        }
        if (match) rows.append(summary(alias, record, product_name));
    }
    return rows;
}

// Gathers names in a set, so a product listed by several contracts appears once; with no contracts
// the result is an empty list.
py::object get_available_product_names() {
    py::set names;
    py::object enriched = reg("_all_enriched")();
    for (py::handle item : enriched.attr("values")()) {
        for (py::handle product : scope_products(item)) {
            // Non-text entries are dropped because sorting a mix of text and other types would
            // raise, and "*" is a wildcard rather than a product.
            if (PyUnicode_Check(product.ptr()) && !py::str("*").equal(product)) names.add(product);
        }
    }
    return py::module_::import("builtins").attr("sorted")(names);
}

// The first record wins that both names the product in its scope and declares a domain for it
// under `products`. Open scopes do not count here. None means that no record qualifies.
py::object get_product_domain(py::object product_name) {
    QueryScope scope;  // one lookup per alias for the whole query
    require_str(product_name, "product_name");
    py::object enriched = reg("_all_enriched")();
    for (py::handle record : enriched.attr("values")()) {
        if (!contains(scope_products(record), product_name)) continue;
        py::object products = get(record, "products");
        if (!truthy(products)) products = py::dict();
        py::object entry = products.attr("get")(product_name);
        if (!truthy(entry)) entry = py::dict();
        py::object domain = entry.attr("get")("domain");
        // A record that names the product without a domain does not end the search; a later one
        // may still supply it.
        if (!truthy(domain)) continue;
        // A domain of another type raises instead of being skipped, so the caller receives either
        // text or None.
        if (!PyUnicode_Check(domain.ptr()))
            throw py::type_error("domain of product '" + utf8(product_name) + "' must be str, not " +
                                 type_name(domain));
        return domain;
    }
    return py::none();
}

// Several contracts may describe the same product. The default solver of the first candidate's
// domain is preferred; if it offers no description, the candidate with the smallest alias is used,
// which makes that choice independent of registry order.
py::object get_product_description(py::object product_name) {
    QueryScope scope;  // one lookup per alias for the whole query
    require_str(product_name, "product_name");
    struct Candidate {
        py::object alias, domain, description;
    };
    std::vector<Candidate> candidates;
    py::object enriched = reg("_all_enriched")();
    for (py::handle item : enriched.attr("items")()) {
        py::object record = item[py::int_(1)];
        py::object products = get(record, "products", py::dict());
        if (!is_dict(products)) continue;
        py::object entry = products.attr("get")(product_name, py::dict());
        py::object description = entry.attr("get")("description");
        if (!truthy(description)) continue;
        // The domain kept here is the solver's own, since it is used to look up a default solver;
        // the description is converted to text.
        candidates.push_back({item[py::int_(0)], get(record, "domain", py::str("")), py::str(description)});
    }
    if (candidates.empty()) return py::none();

    // Only the first candidate's domain is consulted, even when later candidates belong to other
    // domains.
    py::object fallback = reg("default_solver_for")(candidates.front().domain);
    if (!fallback.is_none()) {
        py::object chosen = get(fallback, "domain_alias");
        if (!truthy(chosen)) chosen = get(fallback, "alias");
        if (truthy(chosen)) {
            // The chosen solver may not be among the candidates, because it may not describe this
            // product; control then falls through to the smallest alias.
            for (const auto& c : candidates)
                if (c.alias.equal(chosen)) return c.description;
        }
    }
    // Candidates are known to be non-empty here, so front() is valid. The scan keeps the smallest
    // alias under Python's ordering: "b", "a", "c" ends at "a".
    const Candidate* first = &candidates.front();
    for (const auto& c : candidates) {
        int r = PyObject_RichCompareBool(c.alias.ptr(), first->alias.ptr(), Py_LT);
        if (r < 0) throw py::error_already_set();
        if (r == 1) first = &c;
    }
    return first->description;
}

}  // namespace torvel::solver::cases
