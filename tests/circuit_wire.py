"""Reads and writes the few `veltrane.schema.Circuit` messages the circuit-tool tests need, straight in the
protobuf wire format, and computes a decoded circuit's unitary with numpy (an oracle independent of the module)."""
import struct

import numpy as np

CONVENTIONS = ("Rx", "Ry", "H")


def _varint(value):
    out = bytearray()
    value &= (1 << 64) - 1
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field(number, wire_type):
    return _varint(number << 3 | wire_type)


def _message(number, payload):
    return _field(number, 2) + _varint(len(payload)) + payload


def _parameter(value):
    """A float is a fixed value, a str the symbol of a variable."""
    if isinstance(value, str):
        return _message(2, value.encode())
    return _field(1, 1) + struct.pack("<d", value)


def phase_shifter(mode, phi):
    return (mode, 1, _message(11, _message(1, _parameter(phi))))


def beam_splitter(mode, theta, convention="Rx", phases=(0.0, 0.0, 0.0, 0.0)):
    body = _field(1, 0) + _varint(CONVENTIONS.index(convention)) + _message(2, _parameter(theta))
    for number, phase in zip(range(3, 7), phases):
        body += _message(number, _parameter(phase))
    return (mode, 2, _message(12, body))


def permutation(mode, values):
    """A permutation component (its entries packed) starting at `mode`."""
    return (mode, len(values), _message(14, _message(1, b"".join(_varint(value) for value in values))))


def nested_circuit(mode, n_mode, components):
    """A circuit of `n_mode` modes, itself made of components, placed as one component at `mode`."""
    return (mode, n_mode, _message(10, circuit_bytes(n_mode, components, name="nested")))


def circuit_bytes(n_mode, components, name="template"):
    """Serializes a circuit of components made by `phase_shifter` and `beam_splitter`."""
    out = _message(1, name.encode()) + _field(2, 0) + _varint(n_mode)
    for mode, width, body in components:
        out += _message(4, _field(1, 0) + _varint(mode) + _field(2, 0) + _varint(width) + body)
    return out


def rectangular_template(m):
    """A universal template: m brick layers of (variable phase, variable Rx) pairs, then a variable phase per mode."""
    components, count = [], 0
    for layer in range(m):
        for mode in range(layer % 2, m - 1, 2):
            components += [phase_shifter(mode, f"p{count}"), beam_splitter(mode, f"t{count}")]
            count += 1
    components += [phase_shifter(mode, f"q{mode}") for mode in range(m)]
    return circuit_bytes(m, components)


def _fields(data):
    """(field number, value) pairs: ints for varints, bytes for 64-bit and length-delimited fields."""
    position, out = 0, []
    while position < len(data):
        key, position = _read_varint(data, position)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            value, position = _read_varint(data, position)
        elif wire_type == 1:
            value, position = data[position:position + 8], position + 8
        elif wire_type == 2:
            length, position = _read_varint(data, position)
            value, position = data[position:position + length], position + length
        elif wire_type == 5:
            value, position = data[position:position + 4], position + 4
        else:
            raise ValueError(f"wire type {wire_type}")
        out.append((number, value))
    return out


def _read_varint(data, position):
    value = shift = 0
    while True:
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, position


def _read_parameter(data):
    for number, value in _fields(data):
        if number == 1:
            return struct.unpack("<d", value)[0]
    raise ValueError("parameter without value")


def decode(data):
    """{'name', 'n_mode', 'components': [(kind, first mode, values)]}: kind 'PS' (phi,), 'BS_<convention>'
    (theta, phi_tl, phi_bl, phi_tr, phi_br), 'Barrier' (), or 'Circuit' (the nested decoded circuit)."""
    circuit = {"name": "", "n_mode": 0, "components": []}
    for number, value in _fields(data):
        if number == 1:
            circuit["name"] = value.decode()
        elif number == 2:
            circuit["n_mode"] = value
        elif number == 4:
            circuit["components"].append(_decode_component(value))
    return circuit


def _decode_component(data):
    mode = 0
    for number, value in _fields(data):
        if number == 1:
            mode = value
        elif number == 10:
            return ("Circuit", mode, decode(value))
        elif number == 11:
            return ("PS", mode, (_read_parameter(dict(_fields(value))[1]),))
        elif number == 12:
            fields = dict(_fields(value))
            values = tuple(_read_parameter(fields[n]) if n in fields else 0.0 for n in range(2, 7))
            return ("BS_" + CONVENTIONS[fields.get(1, 0)], mode, values)
        elif number == 22:
            return ("Barrier", mode, ())
    raise ValueError("unexpected component")


def _block(kind, values):
    if kind == "PS":
        return np.array([[np.exp(1j * values[0])]])
    theta, tl, bl, tr, br = values
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    core = {"BS_Rx": [[c, 1j * s], [1j * s, c]], "BS_Ry": [[c, -s], [s, c]], "BS_H": [[c, s], [s, -c]]}[kind]
    return np.diag(np.exp(1j * np.array([tr, br]))) @ np.array(core) @ np.diag(np.exp(1j * np.array([tl, bl])))


def unitary(circuit):
    """The product of the placed components, the first applied first."""
    m = circuit["n_mode"]
    u = np.eye(m, dtype=complex)
    for kind, mode, values in circuit["components"]:
        if kind == "Barrier":
            continue
        block = unitary(values) if kind == "Circuit" else _block(kind, values)
        k = block.shape[0]
        u[mode:mode + k, :] = block @ u[mode:mode + k, :]
    return u
