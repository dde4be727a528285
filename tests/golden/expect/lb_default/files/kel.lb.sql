USE KEL
DECLARE @RUNID varchar(10)
DECLARE @Path varchar(100)

SET @RUNID = 'lb'
SET @Path = '$(ScriptDir)\'

execute Do_Import_Kel_Csv_File_Memory @Path, 'lb', 'memory1', 'memory', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'sbrk1', 'sbrk', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'queryevents1', 'queryevents', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'marker1', 'marker', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'freemem1', 'freemem', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'arena1', 'arena', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'arcs1', 'arcs', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'symbols1', 'symbols', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'flowdata1', 'flowdata', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'flow1', 'flow', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'process1', 'process', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'hashloc1', 'hashloc', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'malid1', 'malid', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'color1', 'color', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'queries1', 'queries', '1', '<<>>';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'runs1', 'runs', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'objects1', 'objects', '1';
execute Do_Import_Kel_Csv_File @Path, 'lb', 'functions1', 'functions', '1';
