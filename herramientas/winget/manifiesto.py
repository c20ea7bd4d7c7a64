#!/usr/bin/env python3
"""The winget manifest of the installer and the Intune detection rule beside it.

  manifiesto.py generar <installer.exe> <out folder> [--direccion <https URL>]
      Reads the installer's version resource (fixed file version, CompanyName, ProductName) and
      its SHA-256 and writes the three files of a multi-file manifest (version, installer,
      default locale) and "deteccion-intune.json" into the folder.
  manifiesto.py validar <schema folder> <manifest folder>
      Checks every manifest file against the schema of its ManifestType and ManifestVersion and
      checks that the three files describe the same package. Exit code 1 names each fault.
  manifiesto.py valor <manifest folder> <file> <path>
      Prints one value for scripts: <file> is "version", "installer", "locale" or "deteccion",
      <path> a dotted path ("InstallerSwitches.Silent", "Installers.0.InstallerSha256"); a list
      prints one item per line.
  manifiesto.py version <installer.exe>
      Prints the installer's file version ("0.19.67.0").

Only Python's standard library, Debian's python3-yaml and python3-jsonschema.
"""

import hashlib
import json
import os
import struct
import sys

import yaml

MANIFIESTO_VERSION = "1.12.0"
IDENTIFICADOR = "Tavelora.TaveloraNativo"
IDIOMA = "es-ES"
# The Uninstall entry's key name under HKLM\...\Uninstall (64-bit view).
CODIGO_PRODUCTO = "TaveloraNativo"
CLAVE_DESINSTALAR = ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                     "Uninstall\\" + CODIGO_PRODUCTO)
DIRECCION_POR_DEFECTO = "https://descargas.tavelora.example/TaveloraNativoInstalar.exe"
# "busy, nothing changed": another run holds the installation, or someone is connected.
OCUPADO = 170

ARCHIVOS = {
    "version": IDENTIFICADOR + ".yaml",
    "installer": IDENTIFICADOR + ".installer.yaml",
    "locale": IDENTIFICADOR + ".locale." + IDIOMA + ".yaml",
    "deteccion": "deteccion-intune.json",
}


class Fallo(Exception):
    pass


# --- The version resource of a PE file -------------------------------------------------------

def _recursos(pe):
    """The bytes of the resource section and the RVA at which they start."""
    if pe[:2] != b"MZ":
        raise Fallo("no es un ejecutable")
    cabecera = struct.unpack_from("<I", pe, 0x3C)[0]
    if pe[cabecera:cabecera + 4] != b"PE\0\0":
        raise Fallo("no es un ejecutable PE")
    secciones, = struct.unpack_from("<H", pe, cabecera + 6)
    opcional_largo, = struct.unpack_from("<H", pe, cabecera + 20)
    opcional = cabecera + 24
    magia, = struct.unpack_from("<H", pe, opcional)
    directorios = opcional + (112 if magia == 0x20B else 96)
    rva, largo = struct.unpack_from("<II", pe, directorios + 2 * 8)
    if rva == 0:
        raise Fallo("el ejecutable no tiene recursos")
    tabla = opcional + opcional_largo
    for i in range(secciones):
        v_largo, v_dir, crudo_largo, crudo = struct.unpack_from("<IIII", pe, tabla + 40 * i + 8)
        if v_dir <= rva < v_dir + max(v_largo, crudo_largo):
            # Offsets inside the resource directory count from its own start.
            return pe[crudo + (rva - v_dir):crudo + crudo_largo], rva
    raise Fallo("los recursos no están en ninguna sección")


def _entradas(seccion, desplazamiento):
    nombradas, numeradas = struct.unpack_from("<HH", seccion, desplazamiento + 12)
    for i in range(nombradas + numeradas):
        nombre, destino = struct.unpack_from("<II", seccion, desplazamiento + 16 + 8 * i)
        yield nombre, destino


def _recurso_version(pe):
    seccion, base = _recursos(pe)
    RT_VERSION = 16
    for tipo, destino in _entradas(seccion, 0):
        if tipo != RT_VERSION or not destino & 0x80000000:
            continue
        # The first name, then its first language.
        for _, nombre in _entradas(seccion, destino & 0x7FFFFFFF):
            if nombre & 0x80000000:
                for _, idioma in _entradas(seccion, nombre & 0x7FFFFFFF):
                    rva, largo = struct.unpack_from("<II", seccion, idioma)
                    return seccion[rva - base:rva - base + largo]
    raise Fallo("el ejecutable no tiene recurso de versión")


def _alinear(n):
    return (n + 3) & ~3


def _bloque(datos, inicio):
    """One VS_VERSIONINFO-style block: (key, type, value bytes, children, length)."""
    largo, valor_largo, tipo = struct.unpack_from("<HHH", datos, inicio)
    fin = inicio + largo
    p = inicio + 6
    k = p
    while datos[k:k + 2] != b"\0\0":
        k += 2
    clave = datos[p:k].decode("utf-16-le")
    p = _alinear(k + 2)
    bytes_valor = valor_largo * 2 if tipo == 1 else valor_largo
    valor = datos[p:p + bytes_valor]
    p = _alinear(p + bytes_valor)
    hijos = []
    while p < fin:
        hijo = _bloque(datos, p)
        if hijo[4] == 0:
            break
        hijos.append(hijo)
        p = _alinear(p + hijo[4])
    return clave, tipo, valor, hijos, largo


def leer_version(ruta):
    """The fixed file version as text and the strings of the version resource."""
    with open(ruta, "rb") as f:
        pe = f.read()
    clave, _, fija, hijos, _ = _bloque(_recurso_version(pe), 0)
    if clave != "VS_VERSION_INFO" or len(fija) < 52:
        raise Fallo("recurso de versión no válido")
    firma, _, ms, ls = struct.unpack_from("<IIII", fija, 0)
    if firma != 0xFEEF04BD:
        raise Fallo("recurso de versión no válido")
    numeros = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    textos = {}
    for nombre, _, _, tablas, _ in hijos:
        if nombre != "StringFileInfo":
            continue
        for _, _, _, cadenas, _ in tablas:
            for k, _, v, _, _ in cadenas:
                textos[k] = v.decode("utf-16-le").rstrip("\0")
    return ".".join(str(n) for n in numeros), textos


def texto_mostrado(version):
    """The Uninstall entry's DisplayVersion: without its final ".0" when the revision is 0."""
    partes = version.split(".")
    return ".".join(partes[:3]) if len(partes) == 4 and partes[3] == "0" else version


# --- Generating ------------------------------------------------------------------------------

def _escribir_yaml(ruta, tipo, datos):
    cabecera = ("# yaml-language-server: $schema=https://aka.ms/winget-manifest.%s.%s.schema.json\n"
                "# Generado por la compilación (herramientas/winget/manifiesto.py); no se edita.\n\n"
                % (tipo, MANIFIESTO_VERSION))
    texto = yaml.safe_dump(datos, sort_keys=False, allow_unicode=True, default_flow_style=False)
    with open(ruta, "w", encoding="utf-8", newline="\n") as f:
        f.write(cabecera + texto)


def generar(instalador, salida, direccion):
    version, textos = leer_version(instalador)
    for clave in ("CompanyName", "ProductName"):
        if not textos.get(clave):
            raise Fallo("el recurso de versión no tiene " + clave)
    with open(instalador, "rb") as f:
        sha256 = hashlib.sha256(f.read()).hexdigest().upper()
    mostrada = texto_mostrado(version)
    editor, nombre = textos["CompanyName"], textos["ProductName"]
    comun = {"PackageIdentifier": IDENTIFICADOR, "PackageVersion": version}
    os.makedirs(salida, exist_ok=True)

    _escribir_yaml(os.path.join(salida, ARCHIVOS["version"]), "version", {
        **comun,
        "DefaultLocale": IDIOMA,
        "ManifestType": "version",
        "ManifestVersion": MANIFIESTO_VERSION,
    })
    _escribir_yaml(os.path.join(salida, ARCHIVOS["installer"]), "installer", {
        **comun,
        "Platform": ["Windows.Desktop"],
        "MinimumOSVersion": "10.0.0.0",
        "InstallerType": "exe",
        "Scope": "machine",
        # No mode shows progress without a final box: both non-interactive modes are silent.
        "InstallModes": ["interactive", "silent", "silentWithProgress"],
        "InstallerSwitches": {
            "Silent": "--silencioso",
            "SilentWithProgress": "--silencioso",
            "Log": '--registro "<LOGPATH>"',
            # Unlike a plain install over an installation, an update respects connected users.
            "Upgrade": "--actualizar",
        },
        "ExpectedReturnCodes": [
            {"InstallerReturnCode": OCUPADO, "ReturnResponse": "installInProgress"},
        ],
        "UpgradeBehavior": "install",
        "ProductCode": CODIGO_PRODUCTO,
        "AppsAndFeaturesEntries": [{
            "DisplayName": nombre,
            "Publisher": editor,
            "DisplayVersion": mostrada,
            "ProductCode": CODIGO_PRODUCTO,
            "InstallerType": "exe",
        }],
        # Its own manifest asks Windows for administrator rights when it starts.
        "ElevationRequirement": "elevatesSelf",
        "Installers": [{
            "Architecture": "x64",
            "InstallerUrl": direccion,
            "InstallerSha256": sha256,
        }],
        "ManifestType": "installer",
        "ManifestVersion": MANIFIESTO_VERSION,
    })
    _escribir_yaml(os.path.join(salida, ARCHIVOS["locale"]), "defaultLocale", {
        **comun,
        "PackageLocale": IDIOMA,
        "Publisher": editor,
        "PackageName": nombre,
        "License": "Propietaria",
        "ShortDescription": "Soporte remoto: la edición nativa para Windows.",
        "ManifestType": "defaultLocale",
        "ManifestVersion": MANIFIESTO_VERSION,
    })
    # Intune's registry detection rule, as its Graph API takes it: the 64-bit view, the key,
    # DisplayVersion compared as a version. Never "the folder exists": an uninstall run from the
    # installed copy leaves the folder until the restart.
    regla = {
        "@odata.type": "#microsoft.graph.win32LobAppRegistryDetection",
        "check32BitOn64System": False,
        "keyPath": CLAVE_DESINSTALAR,
        "valueName": "DisplayVersion",
        "detectionType": "version",
        "operator": "equal",
        "detectionValue": mostrada,
    }
    with open(os.path.join(salida, ARCHIVOS["deteccion"]), "w", encoding="utf-8",
              newline="\n") as f:
        json.dump(regla, f, indent=2, ensure_ascii=False)
        f.write("\n")


# --- Validating and reading ------------------------------------------------------------------

def _cargar(carpeta, cual):
    ruta = os.path.join(carpeta, ARCHIVOS[cual])
    with open(ruta, encoding="utf-8") as f:
        return json.load(f) if cual == "deteccion" else yaml.safe_load(f)


def validar(esquemas, carpeta):
    import jsonschema

    fallos = []
    tipos = {"version": "version", "installer": "installer", "locale": "defaultLocale"}
    cargados = {}
    for cual, tipo in tipos.items():
        datos = _cargar(carpeta, cual)
        cargados[cual] = datos
        if not isinstance(datos, dict):
            fallos.append("%s: no es un objeto" % ARCHIVOS[cual])
            continue
        if datos.get("ManifestType") != tipo:
            fallos.append("%s: ManifestType %r, no %r" % (ARCHIVOS[cual], datos.get("ManifestType"),
                                                         tipo))
            continue
        esquema_ruta = os.path.join(esquemas, str(datos.get("ManifestVersion")),
                                    "%s.%s.json" % (tipo, datos.get("ManifestVersion")))
        if not os.path.isfile(esquema_ruta):
            fallos.append("%s: no hay esquema %s" % (ARCHIVOS[cual], esquema_ruta))
            continue
        with open(esquema_ruta, encoding="utf-8") as f:
            esquema = json.load(f)
        validador = jsonschema.Draft7Validator(
            esquema, format_checker=jsonschema.Draft7Validator.FORMAT_CHECKER)
        for error in sorted(validador.iter_errors(datos), key=lambda e: list(e.path)):
            ruta = ".".join(str(p) for p in error.path) or "(raíz)"
            fallos.append("%s: %s: %s" % (ARCHIVOS[cual], ruta, error.message))
    if all(isinstance(d, dict) for d in cargados.values()):
        for clave in ("PackageIdentifier", "PackageVersion", "ManifestVersion"):
            valores = {cual: d.get(clave) for cual, d in cargados.items()}
            if len(set(map(str, valores.values()))) != 1:
                fallos.append("%s distinto entre los archivos: %r" % (clave, valores))
        if cargados["version"].get("DefaultLocale") != cargados["locale"].get("PackageLocale"):
            fallos.append("DefaultLocale no es el PackageLocale del archivo de idioma")
    return fallos


def valor(carpeta, cual, ruta):
    datos = _cargar(carpeta, cual)
    for parte in ruta.split("."):
        datos = datos[int(parte)] if isinstance(datos, list) else datos[parte]
    return datos


def principal(argumentos):
    try:
        if len(argumentos) >= 3 and argumentos[0] == "generar":
            direccion = DIRECCION_POR_DEFECTO
            if len(argumentos) == 5 and argumentos[3] == "--direccion" and argumentos[4]:
                direccion = argumentos[4]
            elif len(argumentos) != 3:
                raise Fallo("uso: generar <instalador> <carpeta> [--direccion <url>]")
            generar(argumentos[1], argumentos[2], direccion)
            return 0
        if len(argumentos) == 3 and argumentos[0] == "validar":
            fallos = validar(argumentos[1], argumentos[2])
            for fallo in fallos:
                print("FALLO: " + fallo)
            if not fallos:
                print("manifiesto válido contra los esquemas de %s" % argumentos[1])
            return 1 if fallos else 0
        if len(argumentos) == 4 and argumentos[0] == "valor":
            resultado = valor(argumentos[1], argumentos[2], argumentos[3])
            for item in resultado if isinstance(resultado, list) else [resultado]:
                print(json.dumps(item, ensure_ascii=False) if isinstance(item, (dict, bool))
                      else item)
            return 0
        if len(argumentos) == 2 and argumentos[0] == "version":
            print(leer_version(argumentos[1])[0])
            return 0
    except (Fallo, OSError, KeyError, IndexError, ValueError, struct.error) as e:
        print("manifiesto.py: %s" % (e,), file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(principal(sys.argv[1:]))
