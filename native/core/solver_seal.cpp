// Solver registration certificates: HMAC-SHA256 over the registration data,
// keyed with the installation's signing secret in the home folder.
#include <torvel/common.hpp>
#include <torvel/home_file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.core.solver_seal";
constexpr const char* kScheme = "hmac-sha256";
constexpr long kSecretLength = 32;

// The secret held in `data` (read from `path`), checked to be fit to key
// certificates: at least the length of a new secret. (Who else may read or
// write the file is judged as it is opened.)
py::bytes checked_secret(const std::string& data, const std::string& path) {
    if (static_cast<long>(data.size()) < kSecretLength) {
        // Raised as the interpreter's error so that verification can tell it
        // from an interruption like every other failure of this step.
        PyErr_Format(PyExc_ValueError, "Signing secret %s is too short (%zu bytes, at least %ld needed)",
                     path.c_str(), data.size(), kSecretLength);
        throw py::error_already_set();
    }
    return py::bytes(data);
}

// The secret's bytes; created on first use from the secure random source.
// Creation is serialised between processes by a lock file beside the secret,
// so two first uses at once agree on one secret. The secret, its lock and
// its leftovers are reached through the judged way to the home: a secret
// that another account owns, could write or could read is refused (it may
// be known), and nothing is made through another account's link.
py::object load_or_create_secret() {
    py::object secret_path = state_get(kModule, "_SIGNING_SECRET_PATH");
    const std::string path = fspath(secret_path);
    if (auto data = read_home_file(secret_path, HomeFileKind::Secret)) return checked_secret(*data, path);

    py::object length_attr = state_get(kModule, "_SIGNING_SECRET_LENGTH");
    // A module attribute, not an argument: any real number, truncated.
    if (!is_real_number(length_attr, /*allow_bool=*/true))
        throw py::type_error("_SIGNING_SECRET_LENGTH must be a number, not " + type_name(length_attr));
    long length = int_param_ll(length_attr, "_SIGNING_SECRET_LENGTH");
    py::bytes fresh = import_attr("os", "urandom")(length);

    HomeFileLock lock(py::str(path + ".lock"));
    if (auto data = read_home_file(secret_path, HomeFileKind::Secret)) return checked_secret(*data, path);

    // A temporary file left by an interrupted creation is removed, never reused.
    remove_beside_home_file(secret_path, split_path(path).base + ".tmp");

    const std::string bytes = fresh;
    replace_home_file(secret_path, bytes, 0600);
    return fresh;
}

std::string hmac_hex(py::handle secret, py::handle payload) {
    py::object digest = import_attr("hashlib", "sha256");
    py::object mac = import_attr("hmac", "new")(secret, payload.attr("encode")("utf-8"), digest);
    return utf8(mac.attr("hexdigest")());
}

py::object sign_solver_cert(py::object alias, py::object image, py::object image_digest,
                            py::object scope) {
    require_str(alias, "alias");
    require_str(image, "image");
    require_str(image_digest, "image_digest");
    require_dict(scope, "scope", /*allow_none=*/true);

    py::dict payload;
    payload["alias"] = alias;
    payload["image"] = image;
    payload["image_digest"] = image_digest;
    payload["scope"] = truthy(scope) ? scope : py::dict();
    payload["registered_at"] = py::int_(import_attr("time", "time")());

    py::object text = import_attr("json", "dumps")(
        payload, py::arg("sort_keys") = true, py::arg("ensure_ascii") = true,
        py::arg("separators") = py::make_tuple(",", ":"));
    py::object secret = load_or_create_secret();

    py::dict cert;
    cert["payload"] = text;
    cert["signature"] = py::str(hmac_hex(secret, text));
    cert["scheme"] = kScheme;
    return cert;
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object verify_solver_cert(py::object record) {
    require_dict(record, "record");
    const py::str missing("missing"), unverified("unverified"), verified("verified");

    py::object cert = record.attr("get")("cert");
    if (!truthy(cert) || !PyDict_Check(cert.ptr())) return missing;
    py::object payload = cert.attr("get")("payload", "");
    py::object signature = cert.attr("get")("signature", "");
    py::object scheme = cert.attr("get")("scheme", "");
    if (!scheme.equal(py::str(kScheme))) return unverified;
    if (!truthy(payload) || !truthy(signature)) return unverified;

    py::object signed_data;
    try {
        py::object secret = load_or_create_secret();
        py::str expected(hmac_hex(secret, payload));
        // A signature that is not ASCII text cannot match; compare_digest
        // refuses it with a type error.
        if (!truthy(import_attr("hmac", "compare_digest")(expected, signature))) return unverified;
        signed_data = import_attr("json", "loads")(payload);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return unverified;
    }
    if (!PyDict_Check(signed_data.ptr())) return unverified;

    if (!signed_data.attr("get")("alias").equal(record.attr("get")("alias"))) return unverified;
    // The certificate belongs to the image it was signed for; a mirrored
    // entry is compared by the image it declared before the mirror.
    py::object own_image = record.attr("get")("mirrored_from");
    if (!truthy(own_image)) own_image = record.attr("get")("image");
    if (!signed_data.attr("get")("image").equal(own_image)) return unverified;
    return verified;
}

}  // namespace

PYBIND11_MODULE(solver_seal, m) {
    m.doc() = "Solver registration certificates signed with the installation's secret.";
    m.attr("TORVEL_HOME") = import_attr("torvel_platform.core.paths", "TORVEL_HOME");
    m.attr("_SIGNING_SECRET_PATH") = path_join(m.attr("TORVEL_HOME"), ".signing-secret");
    m.attr("_SIGNING_SECRET_LENGTH") = py::int_(kSecretLength);

    m.def("_load_or_create_secret", &load_or_create_secret,
          "The signing secret's bytes; the file is created on first use.");
    m.def("sign_solver_cert", &sign_solver_cert, py::arg("alias"), py::arg("image"),
          py::arg("image_digest"), py::arg("scope") = py::none(),
          "Sign a solver registration: {payload, signature, scheme}.");
    m.def("verify_solver_cert", &verify_solver_cert, py::arg("record"),
          "\"verified\", \"unverified\" or \"missing\" for a solver record's certificate.");
}
