"""Turns the LZMA SDK's x86-64 decoder, Asm/x86/LzmaDecOpt.asm (MASM syntax,
with the 7zAsm.asm it includes), into GNU as source in Intel syntax.

    python3 translate-lzma-asm.py --abi sysv|win64 LzmaDecOpt.asm OUTPUT.s

The translation is a small MASM preprocessor of its own for what those files
use: text and numeric equates, macros with named arguments, conditional
assembly, structures and their field offsets, @CatStr, anonymous @@ labels,
PROC/ENDP and SEGMENT. Everything is expanded here, so the output is plain
instructions with constant operands. --abi sysv keeps the SDK's System V
entry (ABI_LINUX, for Linux); win64 its Windows x64 entry (for MinGW).

It translates only the files it was checked against: each file read must have
the SHA-256 below, so a new SDK version fails here, loudly, instead of giving
a decoder no one has compared with the C one. Anything it does not know (a
directive, a symbol, an operand) fails the same way.
"""

import argparse
import hashlib
import pathlib
import re
import sys

# The files of LZMA SDK 26.02 this translation was checked against, by the
# differential fuzz target and the tests.
KNOWN_FILES = {
    "LzmaDecOpt.asm": "bddfb31a59c49c8f25f75d19e7330437d2ca3ba81d9655fa427d7585521a3859",
    "7zAsm.asm": "8a06bb3e5d26ed5b0a311141203469c31ca1119326d6bb12fcc6dc495b94e184",
}


class TranslationError(Exception):
    pass


REGISTERS = set()
for _n in ["ax", "bx", "cx", "dx", "si", "di", "bp", "sp"]:
    REGISTERS |= {"r" + _n, "e" + _n, _n}
REGISTERS |= {"al", "bl", "cl", "dl", "ah", "bh", "ch", "dh", "sil", "dil", "bpl", "spl"}
for _i in range(8, 16):
    REGISTERS |= {f"r{_i}", f"r{_i}d", f"r{_i}w", f"r{_i}b"}
SIZES = {"byte": 1, "word": 2, "dword": 4, "qword": 8}
FIELD_SIZES = {"db": 1, "dw": 2, "dd": 4, "dq": 8}
SIZE_NAMES = {v: k for k, v in SIZES.items()}

IDENT = re.compile(r"[A-Za-z_@$?][A-Za-z0-9_@$?]*")
TOKEN = re.compile(r"\s*(?:(?P<num>[0-9][0-9A-Fa-f]*[hH]?)|(?P<id>[A-Za-z_@$?][\w@$?]*)"
                   r"|(?P<op>[-+*/()]))")


# --- Constant expressions with MASM's precedence ---------------------------------

class Expression:
    """Evaluates a constant expression: numbers (decimal or with an h suffix),
    + - * / MOD SHL SHR, comparisons EQ NE LT LE GT GE, NOT AND OR XOR."""

    LEVELS = [{"or", "xor"}, {"and"}, {"not"}, {"eq", "ne", "lt", "le", "gt", "ge"},
              {"+", "-"}, {"*", "/", "mod", "shl", "shr"}]

    def __init__(self, text, symbols):
        self.tokens = []
        pos = 0
        text = text.strip()
        while pos < len(text):
            m = TOKEN.match(text, pos)
            if not m or m.end() == pos:
                raise TranslationError(f"cannot read the expression '{text}'")
            pos = m.end()
            if m.group("num"):
                n = m.group("num")
                self.tokens.append(int(n[:-1], 16) if n[-1] in "hH" else int(n, 10))
            elif m.group("id"):
                word = m.group("id").lower()
                if word in symbols:
                    self.tokens.append(symbols[word])
                elif any(word in level for level in self.LEVELS):
                    self.tokens.append(word)
                else:
                    raise TranslationError(f"unknown symbol '{m.group('id')}' in '{text}'")
            else:
                self.tokens.append(m.group("op"))
            while pos < len(text) and text[pos].isspace():
                pos += 1
        self.text = text
        self.at = 0

    def value(self):
        result = self.level(0)
        if self.at != len(self.tokens):
            raise TranslationError(f"cannot read the expression '{self.text}'")
        return result

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else None

    def take(self):
        token = self.peek()
        self.at += 1
        return token

    def level(self, n):
        if n == len(self.LEVELS):
            return self.unary()
        ops = self.LEVELS[n]
        if ops == {"not"}:
            if self.peek() == "not":
                self.take()
                return ~self.level(n)
            return self.level(n + 1)
        left = self.level(n + 1)
        while isinstance(self.peek(), str) and self.peek() in ops:
            op = self.take()
            right = self.level(n + 1)
            left = self.apply(op, left, right)
        return left

    @staticmethod
    def apply(op, a, b):
        true = -1  # MASM's true is all bits set
        table = {
            "or": lambda: a | b, "xor": lambda: a ^ b, "and": lambda: a & b,
            "eq": lambda: true if a == b else 0, "ne": lambda: true if a != b else 0,
            "lt": lambda: true if a < b else 0, "le": lambda: true if a <= b else 0,
            "gt": lambda: true if a > b else 0, "ge": lambda: true if a >= b else 0,
            "+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b,
            "/": lambda: int(a / b), "mod": lambda: a % b,
            "shl": lambda: a << b, "shr": lambda: a >> b,
        }
        return table[op]()

    def unary(self):
        token = self.take()
        if token == "-":
            return -self.unary()
        if token == "+":
            return self.unary()
        if token == "(":
            result = self.level(0)
            if self.take() != ")":
                raise TranslationError(f"unbalanced parentheses in '{self.text}'")
            return result
        if isinstance(token, int):
            return token
        raise TranslationError(f"cannot read the expression '{self.text}'")


def split_top(text, separators):
    """Splits at the separators found outside brackets and parentheses;
    returns (separator before, piece) pairs, the first with ''."""
    pieces, depth, start, before = [], 0, 0, ""
    for i, c in enumerate(text):
        if c in "([<":
            depth += 1
        elif c in ")]>":
            depth -= 1
        elif depth == 0 and c in separators:
            pieces.append((before, text[start:i]))
            before, start = c, i + 1
    pieces.append((before, text[start:]))
    return pieces


# --- The translator -----------------------------------------------------------------

class Translator:
    def __init__(self, folder, abi):
        self.folder = folder
        self.abi = abi
        self.equates = {}        # lower-case name -> text
        self.macros = {}         # lower-case name -> (parameters, body lines)
        self.structs = {}        # lower-case name -> {field: (offset, size)}, and size
        self.struct_sizes = {}
        self.struct_open = None  # the structure whose fields are being read
        self.segments = set()
        self.out = []
        self.anonymous = 0       # @@ labels defined so far
        self.labels = set()
        self.procedure = None
        self.ended = False
        if abi == "sysv":
            self.equates["abi_linux"] = "1"

    # Reading files -----------------------------------------------------------------

    def read(self, name):
        path = self.folder / name
        data = path.read_bytes()
        digest = hashlib.sha256(data).hexdigest()
        if KNOWN_FILES.get(name) != digest:
            raise TranslationError(
                f"{path} has SHA-256 {digest}, not the one this translation was checked "
                f"against ({KNOWN_FILES.get(name, 'none known for this name')}): "
                "the LZMA SDK changed. Check the translation of the new file (the "
                "differential fuzz target, the tests) and update KNOWN_FILES.")
        lines, in_comment = [], None
        for raw in data.decode("ascii").splitlines():
            line = raw
            if in_comment:
                if in_comment in line:
                    in_comment = None
                continue
            m = re.match(r"\s*comment\s+(\S)", line, re.I)
            if m:
                rest = line[m.end():]
                if m.group(1) not in rest:
                    in_comment = m.group(1)
                continue
            line = line.split(";", 1)[0].rstrip()
            if line.strip():
                lines.append(line.strip())
        return lines

    # Text equates ------------------------------------------------------------------

    def resolve_fields(self, text):
        """[reg].Struct.field becomes SIZE ptr [reg + offset]."""
        def field(m):
            struct = m.group(2).lower()
            name = m.group(3).lower()
            if struct not in self.structs or name not in self.structs[struct]:
                raise TranslationError(f"no field {m.group(3)} in {m.group(2)}")
            offset, size = self.structs[struct][name]
            return f"{SIZE_NAMES[size]} ptr [{m.group(1)} + {offset}]"
        return re.sub(r"\[\s*(\w+)\s*\]\s*\.\s*(\w+)\s*\.\s*\(?\s*(\w+)\s*\)?", field, text)

    def expand(self, text):
        """Resolves @CatStr, structure fields and text equates until nothing changes."""
        for _ in range(100):
            text = re.sub(r"@CatStr\(([^()]*)\)",
                          lambda m: "".join(p.strip() for _, p in split_top(m.group(1), ",")),
                          text, flags=re.I)
            text = self.resolve_fields(text)
            text = re.sub(r"\bSIZEOF\s+(\w+)",
                          lambda m: str(self.struct_size(m.group(1))), text, flags=re.I)
            new = IDENT.sub(lambda m: self.equates.get(m.group(0).lower(), m.group(0)), text)
            if new == text:
                return text
            text = new
        raise TranslationError(f"equates expand without end in '{text}'")

    def struct_size(self, name):
        if name.lower() not in self.struct_sizes:
            raise TranslationError(f"SIZEOF of an unknown structure {name}")
        return self.struct_sizes[name.lower()]

    def evaluate(self, text):
        symbols = {}
        expanded = self.expand(text)
        for m in IDENT.finditer(expanded):
            word = m.group(0).lower()
            if word in self.equates:
                symbols[word] = Expression(self.equates[word], {}).value()
        return Expression(expanded, symbols).value()

    def defined(self, name):
        name = name.lower()
        # ml64 knows the 64-bit registers, which the SDK tests to find x64.
        return name in self.equates or name in REGISTERS

    # Lines --------------------------------------------------------------------------

    def run(self, lines):
        conditions = []  # (active now, a branch was taken, enclosing active)
        i = 0
        while i < len(lines) and not self.ended:
            line = lines[i]
            i += 1
            words = line.split(None, 1)
            first = words[0].lower()
            rest = words[1] if len(words) > 1 else ""
            active = all(c[0] for c in conditions)

            if first in ("if", "ifdef", "ifndef"):
                outer = active
                if not outer:
                    value = False
                elif first == "if":
                    value = self.evaluate(rest) != 0
                else:
                    value = self.defined(rest.strip()) == (first == "ifdef")
                conditions.append([value, value, outer])
                continue
            if first in ("elseif", "else"):
                if not conditions:
                    raise TranslationError(f"{first} without if")
                c = conditions[-1]
                value = c[2] and not c[1] and (first == "else" or self.evaluate(rest) != 0)
                c[0] = value
                c[1] = c[1] or value
                continue
            if first == "endif":
                if not conditions:
                    raise TranslationError("endif without if")
                conditions.pop()
                continue

            second = rest.split(None, 1)[0].lower() if rest else ""
            if second == "macro":
                # The body is kept as it is, up to its endm.
                body = []
                while lines[i].lower() != "endm":
                    body.append(lines[i])
                    i += 1
                i += 1
                if active:
                    params = rest.split(None, 1)[1] if len(rest.split(None, 1)) > 1 else ""
                    names = [p.split(":")[0].strip().lower() for p in params.split(",")
                             if p.strip()]
                    self.macros[first] = (names, body)
                continue
            if not active:
                continue
            self.line(first, words[0], rest, second)
        if conditions and not self.ended:
            raise TranslationError("if without endif")

    def line(self, first, word, rest, second):
        if first == "include":
            self.run(self.read(rest.strip()))
        elif second == "equ":
            self.equates[first] = rest.split(None, 1)[1].strip()
        elif rest.startswith("="):
            self.equates[first] = str(self.evaluate(rest[1:]))
        elif second == "struct":
            self.struct_open = first
            self.structs[first] = {}
            self.struct_sizes[first] = 0
        elif second == "ends" and first in self.structs:
            self.struct_open = None
        elif self.struct_open:
            self.field(word, rest)
        elif first == "option":
            pass  # PROLOGUE/EPILOGUE:NONE is what the output is anyway
        elif first == ".code":
            self.emit(".text")
        elif second == "segment":
            self.segments.add(first)
            m = re.search(r"ALIGN\((\d+)\)", rest, re.I)
            self.emit(".text")
            if m:
                self.emit(f".balign {int(m.group(1))}")
        elif second == "ends" and first in self.segments:
            pass
        elif first == ".err":
            raise TranslationError(f"the source stops assembling here: {rest}")
        elif first == "end":
            self.ended = True
        elif first == "align":
            self.emit(f".balign {self.evaluate(rest)}")
        elif first == "@@:":
            self.emit(f".Lanon{self.anonymous}:")
            self.anonymous += 1
        elif first.endswith(":") and IDENT.fullmatch(first[:-1]) and not rest:
            self.labels.add(first[:-1])
            self.emit(f".L{first[:-1]}:")
        elif first.rstrip("(").split("(")[0] in self.macros:
            self.call(word, rest)
        else:
            expanded = self.expand(f"{word} {rest}")
            words = expanded.split(None, 2)
            if len(words) >= 2 and words[1].lower() in ("proc", "endp"):
                self.procedure_line(words[0], words[1].lower())
            else:
                self.instruction(expanded)

    def field(self, name, rest):
        kind = self.expand(rest).split()
        if len(kind) != 2 or kind[0].lower() not in FIELD_SIZES or kind[1] != "?":
            raise TranslationError(f"cannot read the field '{name} {rest}'")
        size = FIELD_SIZES[kind[0].lower()]
        offset = self.struct_sizes[self.struct_open]
        if offset % size:
            raise TranslationError(f"field {name} is not aligned to its size")
        self.structs[self.struct_open][name.lower()] = (offset, size)
        self.struct_sizes[self.struct_open] = offset + size

    def call(self, word, rest):
        m = re.fullmatch(r"(\w+)\s*\((.*)\)", f"{word}{rest}".strip())
        if m:  # NAME(arguments), as COPY_VAR(rep0)
            name, arguments = m.group(1), m.group(2)
        else:
            name, arguments = word, rest
        params, body = self.macros[name.lower()]
        values = [p.strip() for _, p in split_top(arguments, ",")] if arguments.strip() else []
        if len(values) > len(params):
            raise TranslationError(f"too many arguments for {name}: {arguments}")
        values += [""] * (len(params) - len(values))
        table = dict(zip(params, values))
        lines = [IDENT.sub(lambda t: table.get(t.group(0).lower(), t.group(0)), line)
                 for line in body]
        self.run(lines)

    def procedure_line(self, name, which):
        if which == "proc":
            self.procedure = name
            self.emit(f".globl {name}")
            if self.abi == "win64":
                self.emit(f".def {name}; .scl 2; .type 32; .endef")
            else:
                self.emit(f".type {name}, @function")
            self.emit(f"{name}:")
        else:
            if name != self.procedure:
                raise TranslationError(f"{name} ENDP does not close {self.procedure}")
            if self.abi == "sysv":
                self.emit(f".size {name}, . - {name}")
            self.procedure = None

    # Instructions ---------------------------------------------------------------

    def instruction(self, text):
        words = text.split(None, 1)
        mnemonic = words[0].lower()
        if not re.fullmatch(r"[a-z][a-z0-9]*", mnemonic):
            raise TranslationError(f"cannot read the instruction '{text}'")
        operands = [self.operand(p.strip()) for _, p in split_top(words[1], ",")] \
            if len(words) > 1 else []
        self.emit(f"{mnemonic} {', '.join(operands)}".rstrip())

    def operand(self, text):
        text = re.sub(r"^(short|near\s+ptr)\s+", "", text, flags=re.I)
        m = re.fullmatch(r"(?:(byte|word|dword|qword)\s+ptr\s*)?\[(.*)\]", text, re.I | re.S)
        if m:
            size = f"{m.group(1).lower()} ptr " if m.group(1) else ""
            return size + self.address(m.group(2))
        if text.lower() in REGISTERS:
            return text.lower()
        if text.lower() == "@f":
            return f".Lanon{self.anonymous}"
        if text.lower() == "@b":
            if self.anonymous == 0:
                raise TranslationError("@B before any @@ label")
            return f".Lanon{self.anonymous - 1}"
        if IDENT.fullmatch(text) and text.lower() not in self.equates:
            return f".L{text.lower()}"  # a label, checked once all are known
        return str(self.evaluate(text))

    def address(self, text):
        base = index = None
        scale, displacement = 1, 0
        for sign, term in split_top(text, "+-"):
            term = term.strip()
            if not term:
                continue  # before a leading sign
            registers = [r for r in IDENT.findall(term) if r.lower() in REGISTERS]
            if not registers:
                value = Expression(term, {}).value()
                displacement += -value if sign == "-" else value
                continue
            if len(registers) != 1 or sign == "-":
                raise TranslationError(f"cannot read the address '{text}'")
            register = registers[0].lower()
            m = re.fullmatch(rf"{registers[0]}\s*\*\s*(.+)|(.+?)\s*\*\s*{registers[0]}", term)
            if m:
                factor = Expression(m.group(1) or m.group(2), {}).value()
                if index is not None or factor not in (1, 2, 4, 8):
                    raise TranslationError(f"cannot read the address '{text}'")
                index, scale = register, factor
            elif term.lower() == register:
                if base is None:
                    base = register
                elif index is None:
                    index = register
                else:
                    raise TranslationError(f"cannot read the address '{text}'")
            else:
                raise TranslationError(f"cannot read the address '{text}'")
        parts = [base] if base else []
        if index:
            parts.append(f"{index}*{scale}")
        if displacement or not parts:
            parts.append(str(displacement))
        return "[" + " + ".join(parts).replace("+ -", "- ") + "]"

    def emit(self, line):
        self.out.append(line)

    def result(self):
        if self.procedure:
            raise TranslationError(f"{self.procedure} has no ENDP")
        known = {f".L{label}" for label in self.labels}
        lines = []
        for line in self.out:
            for ref in re.findall(r"\.L(?!anon\d)\w+", line):
                if ref not in known:
                    raise TranslationError(f"unknown label or symbol {ref[2:]} in '{line}'")
            indent = "" if line.endswith(":") or line.startswith(".") else "\t"
            lines.append(indent + line)
        header = ["# Made by cmake/translate-lzma-asm.py from the LZMA SDK's "
                  f"Asm/x86/LzmaDecOpt.asm for the {self.abi} ABI. Do not edit.",
                  # The same name wherever the output is, for builds that
                  # give the same bytes in any folder.
                  '.file "LzmaDecOpt.asm"',
                  ".intel_syntax noprefix"]
        footer = ['.section .note.GNU-stack,"",@progbits'] if self.abi == "sysv" else []
        return "\n".join(header + lines + footer) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--abi", choices=["sysv", "win64"], required=True)
    parser.add_argument("source", type=pathlib.Path)
    parser.add_argument("output", type=pathlib.Path)
    args = parser.parse_args()
    try:
        translator = Translator(args.source.parent, args.abi)
        translator.run(translator.read(args.source.name))
        text = translator.result()
    except (TranslationError, OSError, UnicodeDecodeError) as error:
        print(f"translate-lzma-asm: {error}", file=sys.stderr)
        return 1
    temporary = args.output.with_name(args.output.name + ".tmp")
    temporary.write_text(text, encoding="ascii")
    temporary.replace(args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
