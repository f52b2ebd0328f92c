# The copyright file of the package ravlo-matter, made when its npm packages are installed:
# ours (packaging/copyright) with a paragraph for each npm package in node_modules, read from
# its package.json (name, version, licence, author) and its LICENSE file (the copyright lines).
# A licence it has no text for stops the build, so that nothing is shipped unlisted.
# Usage: cmake -DSTAGE=DIR -DOURS=packaging/copyright -DOUTPUT=FILE -P matter_copyright.cmake
foreach(variable STAGE OURS OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "matter_copyright.cmake: -D${variable}= is missing")
  endif()
endforeach()

file(READ ${OURS} ours)
# Our Files paragraphs, then the licences' own paragraphs (Expat's text last, as in ours).
string(FIND "${ours}" "\nLicense: Expat\n " split)
if(split LESS 0)
  message(FATAL_ERROR "${OURS}: no standalone 'License: Expat' paragraph")
endif()
string(SUBSTRING "${ours}" 0 ${split} head)
string(SUBSTRING "${ours}" ${split} -1 tail)

# Debian's short names for the licences an npm package may state.
set(short_MIT Expat)
set(short_Apache-2.0 Apache-2.0)
set(text_Apache-2.0 " Licensed under the Apache License, Version 2.0 (the \"License\"); you may not
 use this file except in compliance with the License. You may obtain a copy of
 the License at http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an \"AS IS\" BASIS, WITHOUT
 WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the
 License for the specific language governing permissions and limitations under
 the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0 can be
 found in \"/usr/share/common-licenses/Apache-2.0\".")

file(GLOB manifests LIST_DIRECTORIES false
     ${STAGE}/node_modules/*/package.json ${STAGE}/node_modules/@*/*/package.json)
list(SORT manifests)
if(NOT manifests)
  message(FATAL_ERROR "${STAGE}/node_modules holds no npm package")
endif()
set(paragraphs)
set(used)
foreach(manifest ${manifests})
  get_filename_component(package_dir ${manifest} DIRECTORY)
  file(RELATIVE_PATH relative ${STAGE} ${package_dir})
  file(READ ${manifest} json)
  string(JSON name GET "${json}" name)
  string(JSON version GET "${json}" version)
  string(JSON license ERROR_VARIABLE no_license GET "${json}" license)
  if(no_license OR NOT DEFINED short_${license})
    message(FATAL_ERROR "${relative}: licence '${license}' has no text here: add it to "
                        "cmake/matter_copyright.cmake after reading the package's terms")
  endif()
  set(short ${short_${license}})
  list(APPEND used ${short})
  # Who holds the copyright: the LICENSE file's lines (not the template's "[yyyy] [name]"),
  # else the package's author.
  set(holders)
  file(GLOB license_files ${package_dir}/LICENSE* ${package_dir}/LICENCE*)
  foreach(file ${license_files})
    file(STRINGS ${file} lines REGEX "^[ \t]*Copyright ")
    foreach(line ${lines})
      if(line MATCHES "\\[|Copyright License")
        continue()
      endif()
      string(REGEX REPLACE "^[ \t]*Copyright[ \t]+(\\([cC]\\)[ \t]+)?" "" line "${line}")
      list(APPEND holders "${line}")
    endforeach()
  endforeach()
  if(NOT holders)
    string(JSON type ERROR_VARIABLE no_author TYPE "${json}" author)
    if(no_author)
      message(FATAL_ERROR "${relative}: neither a copyright line nor an author")
    elseif(type STREQUAL OBJECT)
      string(JSON holders GET "${json}" author name)
    else()
      string(JSON holders GET "${json}" author)
    endif()
  endif()
  list(REMOVE_DUPLICATES holders)
  list(JOIN holders "\n " holders)
  string(JSON homepage ERROR_VARIABLE no_homepage GET "${json}" homepage)
  set(comment "${name} ${version} from npm's registry")
  if(NOT no_homepage)
    string(APPEND comment ", ${homepage}")
  endif()
  string(APPEND paragraphs
    "\nFiles: ${relative}/*\nCopyright: ${holders}\nLicense: ${short}\nComment: ${comment}\n")
endforeach()

set(licenses)
list(REMOVE_DUPLICATES used)
foreach(short ${used})
  if(DEFINED text_${short})
    string(APPEND licenses "\nLicense: ${short}\n${text_${short}}\n")
  elseif(NOT short STREQUAL Expat)
    message(FATAL_ERROR "no text for the licence ${short}")
  endif()
endforeach()

set(comment "Comment: /usr/lib/ravlo-matter/node_modules holds the npm packages that
 matter/package-lock.json pins, installed from npm's registry when the package
 is built; the paragraphs for them below are made from their package.json and
 LICENSE files. The Files patterns are relative to /usr/lib/ravlo-matter.")
string(REGEX REPLACE "\n\nFiles:" "\n${comment}\n\nFiles:" head "${head}")
file(WRITE ${OUTPUT} "${head}${paragraphs}${licenses}${tail}")
